// The profile's servers: how the lines make the list, and the order in
// which one start tries them.
#include <gtest/gtest.h>

#include "ovpn/config.h"
#include "ovpn/remotes.h"

namespace {

using namespace ovpn;

const std::string kBlocks = "<ca>\nCA\n</ca>\n<cert>\nCERT\n</cert>\n<key>\nKEY\n</key>\n";

std::vector<std::string> Texts(const Config& c) {
  std::vector<std::string> out;
  for (auto& r : c.Remotes) out.push_back(r.Text());
  return out;
}

TEST(RemoteList, FromTheProfile) {
  struct Case {
    std::string lines;
    std::vector<std::string> remotes;
  };
  std::vector<Case> cases = {
      {"remote a.example 443\nremote b.example 1195\n", {"a.example:443 (udp)", "b.example:1195 (udp)"}},
      // A remote's own port and protocol win; "port" and "proto" fill in
      // the rest, wherever they stand.
      {"remote a 443\nremote b\nport 1195\nproto udp4\n", {"a:443 (udp4)", "b:1195 (udp4)"}},
      {"port 1195\nremote a\n", {"a:1195 (udp)"}},
      {"rport 2000\nremote a\n", {"a:2000 (udp)"}},
      {"remote\nremote a +444 udp extra\n", {"a:444 (udp)"}},
      // Servers of another protocol stay listed (a start skips them).
      {"remote a 1194 udp\nremote b 443 tcp-client\nremote c 1194 udp6\n",
       {"a:1194 (udp)", "b:443 (tcp-client)", "c:1194 (udp6)"}},
      {"proto tcp\nremote a 1194 udp\nremote b 443\n", {"a:1194 (udp)", "b:443 (tcp)"}},
      // <connection> blocks, each with its own port and protocol, among the
      // remote lines in the order written; a block takes the defaults of
      // the lines before it, plain remote lines those of the whole profile.
      {"remote a\n<connection>\nremote b\nport 53\n</connection>\n<connection>\nremote c 443\nproto tcp\n"
       "explicit-exit-notify\n</connection>\nremote d\n",
       {"a:1194 (udp)", "b:53 (udp)", "c:443 (tcp)", "d:1194 (udp)"}},
      {"<connection>\nremote b\n</connection>\nport 1300\nproto udp4\n<connection>\nremote c\n</connection>\n",
       {"b:1194 (udp)", "c:1300 (udp4)"}},
      // A template: the definition names the server.
      {"client\n", {}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.lines);
    auto c = ParseOVPN(tc.lines + kBlocks);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(Texts(*c), tc.remotes);
  }
  auto c = ParseOVPN("remote a\nremote-random\nremote-random-hostname\nserver-poll-timeout 10\n" + kBlocks);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->RemoteRandom);
  EXPECT_TRUE(c->RemoteRandomHostname);
  EXPECT_EQ(c->ServerPollTimeout, 10);
  // A block's own time-out is its server's alone.
  c = ParseOVPN("server-poll-timeout 7\nremote a\n<connection>\nremote b\nconnect-timeout 4\n</connection>\n"
                "<connection>\nremote c\n</connection>\n" + kBlocks);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ServerPollTimeout, 7);
  EXPECT_EQ(c->Remotes[0].PollTimeout, std::nullopt);
  EXPECT_EQ(c->Remotes[1].PollTimeout, 4);
  EXPECT_EQ(c->Remotes[2].PollTimeout, 7);
  // No more servers than a start can try.
  std::string many;
  for (int i = 0; i < 65; i++) many += "remote s" + std::to_string(i) + "\n";
  c = ParseOVPN(many + kBlocks);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "the profile names 65 servers; at most 64 are supported");
  // Every server TCP: the per-server protocol holds, in the form written.
  c = ParseOVPN("remote a 443 tcp\n<connection>\nremote b\nproto tcp-client\n</connection>\n" + kBlocks);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Remotes[0].Kind(), Link::TCP);
  EXPECT_EQ(c->Remotes[1].Proto, "tcp-client");
  // No server a client can reach at all.
  c = ParseOVPN("remote a 443 tcp-server\n<connection>\nremote b\nproto udp6\n</connection>\n" + kBlocks);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(),
            "unsupported proto tcp-server (a client speaks udp, udp4, tcp, tcp4, tcp6 or tcp-client)");
}

std::vector<std::string> Order(const Config& cfg, RemotePlanInput in, std::vector<std::string>* logs = nullptr) {
  auto plan = PlanRemotes(cfg, in, [&](const std::string& l) {
    if (logs) logs->push_back(l);
  });
  EXPECT_TRUE(plan.ok());
  std::vector<std::string> out;
  if (plan.ok())
    for (auto& p : *plan) out.push_back(p.host + ":" + std::to_string(p.entry.Port));
  return out;
}

TEST(RemoteList, StartOrder) {
  auto cfg = *ParseOVPN(
      "remote a 1\nremote b 2 tcp\nremote c 3\nremote e 5 udp6\nremote fd00::1 6\nremote fd00::2 7 tcp6\n"
      "remote f 8 tcp-server\nremote d 4\n" +
      kBlocks);
  std::vector<std::string> logs;
  // Both kinds mix in one list; TCP reaches IPv6 servers too.
  EXPECT_EQ(Order(cfg, {}, &logs), (std::vector<std::string>{"a:1", "b:2", "c:3", "fd00::2:7", "d:4"}));
  EXPECT_EQ(logs, (std::vector<std::string>{"skipping remote e:5 (udp6): only UDP over IPv4 is supported yet",
                                            "skipping remote fd00::1:6 (udp): only UDP over IPv4 is supported yet",
                                            "skipping remote f:8 (tcp-server): a client cannot speak this protocol"}));
  // The one that answered last goes first, the rest keep their order; a
  // preference the list no longer holds changes nothing.
  EXPECT_EQ(Order(cfg, {.preferred = "d:4 (udp)"}), (std::vector<std::string>{"d:4", "a:1", "b:2", "c:3", "fd00::2:7"}));
  EXPECT_EQ(Order(cfg, {.preferred = "b:2 (udp)"}), (std::vector<std::string>{"a:1", "b:2", "c:3", "fd00::2:7", "d:4"}));
  // The definition's server replaces the list (with the profile's port
  // and protocol unless it names the port too); its port alone replaces
  // every port.
  EXPECT_EQ(Order(cfg, {.remote = "z"}), std::vector<std::string>{"z:1"});
  EXPECT_EQ(Order(cfg, {.remote = "z", .port = 9}), std::vector<std::string>{"z:9"});
  EXPECT_EQ(Order(cfg, {.port = 9}), (std::vector<std::string>{"a:9", "b:9", "c:9", "fd00::2:9", "d:9"}));
  {
    auto tcp = *ParseOVPN("proto tcp-client\nremote t 443\n" + kBlocks);
    auto plan = PlanRemotes(tcp, {.remote = "z"}, nullptr);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ((*plan)[0].entry.Text(), "z:443 (tcp-client)");
    auto templ = *ParseOVPN("proto tcp\n" + kBlocks);
    plan = PlanRemotes(templ, {.remote = "z", .port = 8443}, nullptr);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ((*plan)[0].entry.Text(), "z:8443 (tcp)");
  }

  // remote-random: a shuffle drawn from the source, every server once.
  cfg.RemoteRandom = true;
  uint64_t n = 0;
  auto counter = [&] { return n++; };
  auto shuffled = Order(cfg, {.random = counter});
  std::vector<std::string> sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4", "fd00::2:7"}));
  EXPECT_NE(shuffled, (std::vector<std::string>{"a:1", "b:2", "c:3", "fd00::2:7", "d:4"}));
  EXPECT_EQ(Order(cfg, {.preferred = "c:3 (udp)", .random = counter}).front(), "c:3");

  // remote-random-hostname: a fresh label before names, not addresses.
  auto named = *ParseOVPN("remote vpn.example 1\nremote 10.0.0.1 2\nremote-random-hostname\n" + kBlocks);
  auto order = Order(named, {.random = [] { return uint64_t(0xABCDEF0123456789); }});
  EXPECT_EQ(order, (std::vector<std::string>{"ef0123456789.vpn.example:1", "10.0.0.1:2"}));

  // No server at all: the template's definition named none either.
  auto tmpl = *ParseOVPN("client\n" + kBlocks);
  auto plan = PlanRemotes(tmpl, {}, nullptr);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), "the profile names no remote server");
  EXPECT_EQ(plan.error().Kind(), base::ErrorKind::Config);
  EXPECT_EQ(Order(tmpl, {.remote = "z"}), std::vector<std::string>{"z:1194"});
  // Servers that are all out of reach: said so.
  auto v6 = *ParseOVPN("remote fd00::1\n" + kBlocks);
  plan = PlanRemotes(v6, {}, nullptr);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().Message(), "no server of the profile is reachable over UDP (IPv4) or TCP");
}

TEST(RemoteList, WhichFailuresMoveOn) {
  EXPECT_TRUE(TryNextRemote(base::Error::New("no answer to the reset: stopped answering")));
  EXPECT_TRUE(TryNextRemote(base::Error::Of(base::ErrorKind::ServerRefused, "certificate")));
  EXPECT_TRUE(TryNextRemote(base::Error::Of(base::ErrorKind::Timeout, "TLS handshake")));
  EXPECT_FALSE(TryNextRemote(base::Error::Of(base::ErrorKind::Config, "client certificate unusable")));
  EXPECT_FALSE(TryNextRemote(base::Error::Prefix("key exchange: ", base::ErrAuthFailed())));
}

}  // namespace
