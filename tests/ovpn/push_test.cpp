#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovpn/push.h"

namespace {

using namespace ovpn;
using Strings = PushOptions;

TEST(OvpnPush, AddPushReplyCollectsOptionsAcrossReplies) {
  struct Reply {
    std::string message;
    bool more;  // what AddPushReply says of this message
  };
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    Strings want;
  } cases[] = {
      {"one reply",
       {{"PUSH_REPLY,route 10.8.0.0 255.255.255.0,ifconfig 10.8.0.6 10.8.0.5,peer-id 3", false}},
       {"route 10.8.0.0 255.255.255.0", "ifconfig 10.8.0.6 10.8.0.5", "peer-id 3"}},
      {"continued over two",
       {{"PUSH_REPLY,route 10.8.0.0 255.255.255.0,push-continuation 2", true},
        {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,push-continuation 1", false}},
       {"route 10.8.0.0 255.255.255.0", "ifconfig 10.8.0.6 10.8.0.5"}},
      {"continued over three",
       {{"PUSH_REPLY,a,push-continuation 2", true}, {"PUSH_REPLY,push-continuation 2,b", true},
        {"PUSH_REPLY,c,push-continuation 1", false}},
       {"a", "b", "c"}},
      {"pieces are trimmed",
       {{"PUSH_REPLY, ping 10 ,\tping-restart 60\r\n, push-continuation 2 ", true}},
       {"ping 10", "ping-restart 60"}},
      // Only the exact piece asks for more; other continuation pieces are dropped.
      {"other continuation pieces",
       {{"PUSH_REPLY,push-continuation 3,push-continuation,push-continuation 2x,push-continuation  2,a", false}},
       {"a"}},
      // Empty pieces are kept here; applying the options skips them.
      {"empty pieces", {{"PUSH_REPLY,,a,  ,b,", false}}, {"", "a", "", "b", ""}},
      {"no comma", {{"PUSH_REPLY", false}}, {}},
      {"only the first piece is skipped", {{"PUSH_REPLY,PUSH_REPLY,x", false}}, {"PUSH_REPLY", "x"}},
  };
  for (const auto& c : cases) {
    Strings options;
    for (size_t i = 0; i < c.replies.size(); i++)
      EXPECT_EQ(AddPushReply(c.replies[i].message, options), c.replies[i].more) << c.name << " reply " << i;
    EXPECT_EQ(options, c.want) << c.name;
  }
}

std::string FramingName(const std::optional<CompFraming>& f) {
  if (!f) return "-";
  switch (*f) {
    case CompFraming::None:
      return "none";
    case CompFraming::LZO:
      return "lzo";
    case CompFraming::Swap:
      return "swap";
    case CompFraming::V2:
      return "v2";
  }
  return "?";
}

// Every field, so that a case also shows what an option leaves alone.
std::string Describe(const PushedOptions& p) {
  std::string dns;
  for (const auto& a : p.dns) dns += (dns.empty() ? "" : " ") + a.to_string();
  return "cipher=" + p.cipher + " peer=" + std::to_string(p.peerID) + " mtu=" + std::to_string(p.mtu) +
         " local=" + (p.local ? p.local->to_string() : "-") + " dns=[" + dns + "] ping=" + std::to_string(p.ping) +
         " restart=" + std::to_string(p.pingRestart) + " framing=" + FramingName(p.framing) +
         " ekm=" + (p.ekm ? "yes" : "no");
}

TEST(OvpnPush, ApplyPushedOptions) {
  const std::string base = "cipher=AES-256-GCM peer=-1 mtu=1500 local=- dns=[] ping=0 restart=0 framing=- ekm=no";
  // The description of base with one field changed.
  auto with = [&](const std::string& field, const std::string& value) {
    std::string s = base;
    auto at = (" " + s).find(" " + field + "=");  // where the field starts in s
    return s.replace(at, s.find(' ', at) - at, field + "=" + value);
  };
  struct Case {
    std::string name;
    Strings options;
    std::string want;
  } cases[] = {
      {"nothing pushed keeps the profile's cipher", {}, base},
      {"a typical reply",
       {"route 10.8.0.0 255.255.255.0", "ifconfig 10.8.0.6 10.8.0.5", "dhcp-option DNS 10.8.0.1", "peer-id 3",
        "cipher aes-128-gcm"},
       "cipher=AES-128-GCM peer=3 mtu=1500 local=10.8.0.6 dns=[10.8.0.1] ping=0 restart=0 framing=- ekm=no"},
      {"fields split at runs of white space", {"ifconfig \t 10.8.0.6   255.255.255.0"}, with("local", "10.8.0.6")},
      {"first field is case-sensitive", {"IFCONFIG 10.8.0.6 10.8.0.5", "Cipher aes-128-gcm", "Peer-id 4"}, base},
      {"empty options are skipped", {"", "   "}, base},

      {"ifconfig v4 then v6 leaves no address", {"ifconfig 10.8.0.6 10.8.0.5", "ifconfig fd00::6 fd00::5"}, base},
      {"ifconfig v6 then v4", {"ifconfig fd00::6 fd00::5", "ifconfig 10.8.0.7 10.8.0.5"}, with("local", "10.8.0.7")},
      {"ifconfig unreadable", {"ifconfig 10.8.0.6 x", "ifconfig 10.8.0.256 10.8.0.5"}, base},
      {"ifconfig without a value changes nothing", {"ifconfig 10.8.0.6 10.8.0.5", "ifconfig"},
       with("local", "10.8.0.6")},
      {"ifconfig IPv4-mapped", {"ifconfig ::ffff:10.8.0.6 10.8.0.5"}, with("local", "10.8.0.6")},
      {"ifconfig-ipv6 is not ifconfig", {"ifconfig 10.8.0.6 10.8.0.5", "ifconfig-ipv6 fd00::6/64 fd00::1"},
       with("local", "10.8.0.6")},

      {"dns in lower case adds nothing", {"dhcp-option dns 10.8.0.1"}, base},
      {"DNS v6", {"dhcp-option DNS fd00::1"}, with("dns", "[fd00::1]")},
      {"DNS servers in order",
       {"dhcp-option DNS 10.8.0.1", "dhcp-option DOMAIN example.org", "dhcp-option DNS x", "dhcp-option DNS",
        "dhcp-option DNS 10.8.0.2 extra"},
       with("dns", "[10.8.0.1 10.8.0.2]")},

      {"tun-mtu 0", {"tun-mtu 0"}, base},
      {"tun-mtu -5", {"tun-mtu -5"}, base},
      {"tun-mtu x", {"tun-mtu x"}, base},
      {"tun-mtu 1400", {"tun-mtu 1400"}, with("mtu", "1400")},
      {"tun-mtu not a whole number", {"tun-mtu 1400x", "tun-mtu 1400.5"}, base},
      {"a bad tun-mtu keeps an earlier one", {"tun-mtu 1400", "tun-mtu 0"}, with("mtu", "1400")},

      {"peer-id x", {"peer-id x"}, with("peer", "0")},
      {"peer-id overrides", {"peer-id 3", "peer-id 9"}, with("peer", "9")},
      {"peer-id x after a good one", {"peer-id 3", "peer-id x"}, with("peer", "0")},
      {"peer-id without a value", {"peer-id"}, base},

      {"cipher upper-cased", {"cipher aes-256-gcm"}, base},
      {"cipher without a value", {"cipher"}, base},
      {"later cipher wins", {"cipher AES-128-GCM", "cipher chacha20-poly1305"}, with("cipher", "CHACHA20-POLY1305")},

      {"ping", {"ping 10"}, with("ping", "10")},
      {"ping-restart", {"ping-restart 60"}, with("restart", "60")},
      {"ping not positive",
       {"ping 0", "ping -1", "ping x", "ping", "ping-restart 0", "ping-restart -60", "ping-restart 6x"}, base},
      {"a bad ping keeps an earlier one", {"ping 10", "ping 0"}, with("ping", "10")},

      {"comp-lzo", {"comp-lzo"}, with("framing", "lzo")},
      {"comp-lzo no", {"comp-lzo no"}, with("framing", "lzo")},
      {"comp-lzo yes", {"comp-lzo yes"}, with("framing", "lzo")},
      {"comp-lzo adaptive", {"comp-lzo adaptive"}, with("framing", "lzo")},
      {"compress", {"compress"}, with("framing", "swap")},
      {"compress stub", {"compress stub"}, with("framing", "swap")},
      {"compress lz4", {"compress lz4"}, with("framing", "swap")},
      {"compress lzo", {"compress lzo"}, with("framing", "lzo")},
      {"compress stub-v2", {"compress stub-v2"}, with("framing", "v2")},
      {"compress lz4-v2", {"compress lz4-v2"}, with("framing", "v2")},
      {"compress other", {"compress migrate"}, base},
      {"compress in upper case", {"compress STUB-V2"}, base},
      {"COMPRESS", {"COMPRESS stub"}, base},
      {"later compression wins", {"comp-lzo", "compress stub-v2"}, with("framing", "v2")},

      // Keys from the TLS exporter: as openvpn 2.5 and 2.6 say it.
      {"key-derivation tls-ekm", {"key-derivation tls-ekm"}, with("ekm", "yes")},
      {"protocol-flags with tls-ekm", {"protocol-flags cc-exit tls-ekm dyn-tls-crypt"}, with("ekm", "yes")},
      {"protocol-flags without it", {"protocol-flags cc-exit"}, base},
      {"flags add up", {"key-derivation tls-ekm", "protocol-flags cc-exit"}, with("ekm", "yes")},
      {"another derivation", {"key-derivation prf", "key-derivation TLS-EKM"}, base},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ApplyPushedOptions(c.options, "AES-256-GCM")), c.want) << c.name;
  }
  // The profile's cipher comes in as it is; only a pushed one is upper-cased.
  EXPECT_EQ(ApplyPushedOptions(Strings{}, "aes-128-gcm").cipher, "aes-128-gcm");
}

// The profile's pull-filter and route-nopull lines, before the options
// are applied.
TEST(OvpnPush, FilterPushed) {
  const Strings pushed = {"dhcp-option DNS 10.8.0.1", "dns server 0 address 10.8.0.2", "route 10.0.0.0 255.0.0.0",
                          "ifconfig 10.8.0.6 255.255.255.0", "cipher AES-256-GCM"};
  struct Case {
    std::string name;
    std::vector<PullFilter> filters;
    bool noPull;
    Strings want;
    std::string err;
  } cases[] = {
      {"none", {}, false, pushed, ""},
      {"ignore a prefix",
       {{PullFilter::Action::Ignore, "dhcp-option DNS"}},
       false,
       {"dns server 0 address 10.8.0.2", "route 10.0.0.0 255.0.0.0", "ifconfig 10.8.0.6 255.255.255.0",
        "cipher AES-256-GCM"},
       ""},
      {"the first match decides",
       {{PullFilter::Action::Accept, "route 10."}, {PullFilter::Action::Ignore, "route"}},
       false,
       pushed,
       ""},
      {"route-nopull drops the DNS servers",
       {},
       true,
       {"route 10.0.0.0 255.0.0.0", "ifconfig 10.8.0.6 255.255.255.0", "cipher AES-256-GCM"},
       ""},
      {"reject", {{PullFilter::Action::Reject, "cipher"}}, false, {},
       "the server pushed cipher, which the profile's pull-filter rejects"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg;
    cfg.PullFilters = tc.filters;
    cfg.RouteNoPull = tc.noPull;
    Strings got = pushed;
    auto err = FilterPushed(cfg, got);
    if (!tc.err.empty()) {
      EXPECT_EQ(err.Message(), tc.err);
      continue;
    }
    EXPECT_FALSE(err);
    EXPECT_EQ(got, tc.want);
  }
  // The 2.6 form of DNS servers, IPv4 ones, ports dropped.
  auto p = ApplyPushedOptions(Strings{"dns server 0 address 10.8.0.2:53 [fd00::1]:53 10.8.0.3"}, "AES-256-GCM");
  ASSERT_EQ(p.dns.size(), 2u);
  EXPECT_EQ(p.dns[1].to_string(), "10.8.0.3");
  EXPECT_FALSE(p.cipherPushed);
}

TEST(OvpnPush, LogTextHidesCredentials) {
  const base::SecretString secret = "S3cr3tT0ken";
  struct Case {
    std::string name;
    Strings options;
    std::vector<bool> hidden;  // per option: a credential, whose name alone may show
  } cases[] = {
      {"token among others",
       {"route 10.8.0.0 255.255.255.0", "auth-token " + secret, "ifconfig 10.8.0.6 10.8.0.5"},
       {false, true, false}},
      {"token user", {"auth-token-user " + secret, "peer-id 3"}, {true, false}},
      {"more fields and tabs", {"auth-token\t" + secret + " " + secret}, {true}},
      {"token without a value", {"auth-token", "ping 10"}, {true, false}},
      {"two tokens", {"auth-token " + secret, "auth-token-user " + secret + "=="}, {true, true}},
      {"other options show white space as pushed", {"dhcp-option  DNS\t10.8.0.1", "", "x"}, {false, false, false}},
      {"the secret is only a value of the token", {"setenv NAME " + secret}, {false}},
  };
  for (const auto& c : cases) {
    const std::string text = PushLogText(c.options);
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
      size_t next = text.find(" | ", at);
      parts.push_back(text.substr(at, next == std::string::npos ? next : next - at));
      if (next == std::string::npos) break;
      at = next + 3;
    }
    ASSERT_EQ(parts.size(), c.options.size()) << c.name << ": " << text;
    for (size_t i = 0; i < parts.size(); i++) {
      if (!c.hidden[i]) {
        EXPECT_EQ(parts[i], std::string_view(c.options[i])) << c.name << " option " << i;
        continue;
      }
      const std::string name(std::string_view(c.options[i]).substr(0, c.options[i].find_first_of(" \t")));
      EXPECT_TRUE(parts[i].starts_with(name)) << c.name << ": " << parts[i];
      EXPECT_EQ(parts[i].find(std::string_view(secret)), std::string::npos) << c.name << ": " << parts[i];
    }
  }
  EXPECT_EQ(PushLogText(Strings{}), "");
  EXPECT_EQ(PushLogText(Strings{"a", "b c"}), "a | b c");
}

}  // namespace
