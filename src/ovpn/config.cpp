// Reads an inline OpenVPN client profile: the few directives the client acts
// on, the inline blocks, and the tls-auth static key.
#include "ovpn/config.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "base/wipe.h"
#include "ovpn/pem.h"
#include "ovpn/data.h"
#include "ovpn/data_cipher.h"

namespace ovpn {

namespace {

// The longest line, with its line end, that the scanner holds.
constexpr size_t kMaxLine = 1 << 20;

base::Error ConfigError(std::string text) { return base::Error::Of(base::ErrorKind::Config, std::move(text)); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What a "proto" parameter asks of a client.
Link LinkOf(std::string_view proto) {
  const std::string p = Lower(proto);
  if (p == "udp" || p == "udp4") return Link::UDP;
  if (p == "tcp" || p == "tcp4" || p == "tcp6" || p == "tcp-client" || p == "tcp4-client" || p == "tcp6-client")
    return Link::TCP;
  return Link::None;
}

base::Error Unusable(std::string_view proto) {
  if (Lower(proto) == "udp6") return ConfigError(fmt::format("proto {}: only UDP over IPv4 is supported yet", proto));
  return ConfigError(
      fmt::format("unsupported proto {} (a client speaks udp, udp4, tcp, tcp4, tcp6 or tcp-client)", proto));
}

// Splits a line into parameters the way OpenVPN reads its own profiles:
// single quotes keep their text as it stands, double quotes group text in
// which a backslash escapes the next character, as it does outside quotes;
// a parameter that starts with '#' or ';' starts a comment.
base::Result<std::vector<std::string>> QuotedFields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool inField = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else cur += c;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
      inField = true;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      else cur += c;
      continue;
    }
    // A comment may follow the parameters ("remote a 1194 # main").
    if (!inField && (c == '#' || c == ';')) break;
    if (c == '"' || c == '\'') {
      quote = c;
      inField = true;
    } else if (IsSpace(c)) {
      if (inField) out.push_back(std::move(cur));
      cur.clear();
      inField = false;
    } else {
      cur += c;
      inField = true;
    }
  }
  if (quote) return ConfigError("a quote is not closed");
  if (inField) out.push_back(std::move(cur));
  return out;
}

// "verify-x509-name NAME [TYPE]": the type defaults to subject; a type the
// client cannot check is refused rather than skipped.
base::Error VerifyX509Name(const std::vector<std::string_view>& f, Config& cfg) {
  if (f.size() < 2) return {};
  VerifyType type = VerifyType::Subject;
  size_t nameEnd = f.size();
  if (f.size() > 2) {
    std::string_view t = f.back();
    if (t == "name-prefix") type = VerifyType::NamePrefix;
    else if (t == "name") type = VerifyType::Name;
    else if (t == "subject") type = VerifyType::Subject;
    else
      return ConfigError(fmt::format("verify-x509-name type {} is not supported (subject, name or name-prefix)",
                                     base::Quote(t)));
    nameEnd--;
  }
  std::string name;
  for (size_t i = 1; i < nameEnd; i++) {
    if (i > 1) name += ' ';
    name += f[i];
  }
  cfg.Verify = type;
  cfg.VerifyName = name;
  cfg.VerifyNamePrefix = type == VerifyType::NamePrefix ? name : std::string();
  return {};
}

// What the parse learns from lines before it can decide: the direction a
// "tls-auth" line gives (a key-direction line wins), and the blocks that
// lines name as files (each must come inline).
struct Pending {
  std::optional<int64_t> tlsAuthDir;
  bool keyDirection = false;
  std::vector<std::pair<std::string, std::string>> files;  // block, file named
  // Remote lines as written: a missing port or protocol is the profile's
  // (or its <connection> block's), whichever line comes later.
  struct Remote {
    std::string host;
    std::optional<int64_t> port;
    std::string proto;
    std::optional<int64_t> pollTimeout;
  };
  std::vector<Remote> remotes;
  std::string proto = "udp";
  bool fingerprintBlock = false;  // a peer-fingerprint line without a fingerprint
};

// The most servers one profile may list: every start may try them all.
constexpr size_t kMaxRemotes = 64;
// Bounds of server-poll-timeout and connect-timeout, in seconds.
constexpr int64_t kMaxPollTimeout = 86400;
// A year: "reneg-sec" beyond it is a typing error.
constexpr int64_t kMaxRenegSec = 365 * 86400;

// A port number, or an error naming the line: a port the user did not
// write must never be dialled instead.
base::Result<int64_t> PortNumber(std::string_view line, std::string_view s) {
  auto p = ParseInt(s);
  if (!p || *p < 1 || *p > 65535)
    return ConfigError(fmt::format("{}: {} is not a port (1 to 65535)", line, base::Quote(s)));
  return *p;
}

base::Result<int64_t> PollTimeout(std::string_view name, std::string_view s) {
  auto t = ParseInt(s);
  if (!t || *t < 1 || *t > kMaxPollTimeout)
    return ConfigError(fmt::format("{} {} is out of range (1 to {} seconds)", name, base::Quote(s), kMaxPollTimeout));
  return *t;
}

// A count or a time in seconds of a line, within [least, most].
base::Result<int64_t> Bounded(std::string_view name, std::string_view s, int64_t least, int64_t most) {
  auto v = ParseInt(s);
  if (!v || *v < least || *v > most)
    return ConfigError(fmt::format("{} {} is out of range ({} to {})", name, base::Quote(s), least, most));
  return *v;
}

// "remote host [port] [proto]" into the list, in the profile's order.
base::Error AddRemote(const std::vector<std::string_view>& f, std::vector<Pending::Remote>& out) {
  if (f.size() < 2) return {};
  if (f[1].empty()) return ConfigError("remote: the host name is empty");
  Pending::Remote r{std::string(f[1]), std::nullopt, "", std::nullopt};
  if (f.size() >= 3) {
    auto p = PortNumber("remote " + std::string(f[1]), f[2]);
    if (!p) return p.error();
    r.port = *p;
  }
  if (f.size() >= 4) r.proto = std::string(f[3]);
  out.push_back(std::move(r));
  return {};
}

// The lines of a <connection> block: its own remote, port, protocol and
// time-out; what it leaves out comes from the lines before the block, as
// OpenVPN takes it. A line there that changes the framing or the security
// cannot be honoured for one server alone and is refused; the rest only
// concern a system tunnel.
base::Error ConnectionBlock(std::string_view text, Pending& pending, Config& cfg) {
  std::vector<Pending::Remote> remotes;
  int64_t port = cfg.Port;
  std::string proto = pending.proto;
  std::optional<int64_t> timeout = cfg.ServerPollTimeout;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    auto q = QuotedFields(text.substr(pos, end - pos));
    pos = end + 1;
    if (!q) return base::Error::Prefix("<connection>: ", q.error(), base::ErrorKind::Config);
    std::vector<std::string_view> f(q->begin(), q->end());
    if (f.empty()) continue;
    std::string_view name = f[0];
    if (name == "remote") {
      if (auto err = AddRemote(f, remotes)) return err;
    } else if ((name == "port" || name == "rport") && f.size() >= 2) {
      auto p = PortNumber(name, f[1]);
      if (!p) return p.error();
      port = *p;
    } else if (name == "proto" && f.size() >= 2) {
      proto = std::string(f[1]);
    } else if ((name == "server-poll-timeout" || name == "connect-timeout") && f.size() >= 2) {
      auto t = PollTimeout(name, f[1]);
      if (!t) return t.error();
      timeout = *t;
    } else if (name == "fragment" || name == "mssfix" || name == "http-proxy" || name == "socks-proxy" ||
               name == "tls-auth" || name == "tls-crypt" || name == "tls-crypt-v2" || name == "key-direction" ||
               name.starts_with('<')) {
      return ConfigError(fmt::format("{} inside <connection> is not supported", name));
    }
  }
  for (auto& r : remotes) {
    if (!r.port) r.port = port;
    if (r.proto.empty()) r.proto = proto;
    r.pollTimeout = timeout;
    pending.remotes.push_back(std::move(r));
  }
  return {};
}

// Directives whose argument names a file holding a block of the profile.
bool NamesBlockFile(std::string_view name) {
  return name == "ca" || name == "cert" || name == "key" || name == "tls-auth" || name == "tls-crypt" ||
         name == "tls-crypt-v2" || name == "extra-certs";
}

// Lines this client cannot honour, each with the reason: the tunnel would
// not be what the profile describes (another authentication, a proxy in
// the path, a second factor at login).
const char* Unsupported(std::string_view name) {
  if (name == "secret") return "static-key mode has no TLS; only TLS profiles work";
  if (name == "pkcs12") return "give the certificate and key as <ca>, <cert> and <key>";
  if (name == "pkcs11-id" || name == "pkcs11-providers" || name == "cryptoapicert" ||
      name == "management-external-key" || name == "management-external-cert")
    return "the key must be in the profile";
  if (name == "http-proxy" || name == "socks-proxy") return "the client reaches the server directly";
  if (name == "static-challenge") return "a one-time code at login cannot be asked for";
  if (name == "tls-remote") return "use verify-x509-name";
  if (name == "tls-verify") return "a script cannot check the server here";
  if (name == "crl-verify") return "certificate revocation lists are not checked";
  if (name == "verify-hash") return "use <ca>";
  return nullptr;
}

// "@SECLEVEL=n" in an OpenSSL cipher string.
std::optional<int64_t> SecLevel(std::string_view list) {
  auto at = list.rfind("@SECLEVEL=");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = list.substr(at + 10);
  return ParseInt(rest.substr(0, rest.find(':')));
}

// "1.2" as 12; 0 when it is no version. "or-highest" follows in the line.
int TlsVersion(std::string_view v) {
  if (v == "1.0") return 10;
  if (v == "1.1") return 11;
  if (v == "1.2") return 12;
  if (v == "1.3") return 13;
  return 0;
}

// "data-ciphers A:B:C": what the client offers, in order, kept to the
// ciphers it has (the AEAD ones first); a list with none of them cannot be
// honoured.
base::Error DataCiphers(std::string_view list, Config& cfg) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = std::min(list.find(':', pos), list.size());
    std::string c = Upper(list.substr(pos, end - pos));
    pos = end + 1;
    if (c.starts_with('?')) c.erase(0, 1);  // optional: offered if known
    if (IsDataCipher(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  if (out.empty())
    return ConfigError(fmt::format("data-ciphers {}: none of them is supported ({})", list, kDataCiphers));
  std::stable_partition(out.begin(), out.end(), [](const std::string& c) { return IsAeadCipher(c); });
  cfg.DataCiphers = std::move(out);
  return {};
}

// A DNS server of the profile, perhaps with ":port" (ignored). IPv4 only:
// the tunnel carries no other, so an IPv6 server could not be reached.
void AddDNS(std::string_view addr, Config& cfg) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(std::string(addr.substr(0, addr.find(':'))), ec);
  if (!ec) cfg.DNS.push_back(a.to_string());
}

// "AB:CD:...": a SHA-256 fingerprint as OpenVPN prints one.
base::Error AddFingerprint(std::string_view text, Config& cfg) {
  std::array<uint8_t, 32> fp{};
  size_t i = 0, at = 0;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (; i < fp.size(); i++) {
    if (i > 0 && (at >= text.size() || text[at++] != ':')) break;
    if (at + 2 > text.size() || hex(text[at]) < 0 || hex(text[at + 1]) < 0) break;
    fp[i] = static_cast<uint8_t>(hex(text[at]) << 4 | hex(text[at + 1]));
    at += 2;
  }
  if (i != fp.size() || at != text.size())
    return ConfigError(fmt::format("peer-fingerprint {}: not a SHA-256 fingerprint (32 hex bytes separated by colons)",
                                   base::Quote(text)));
  cfg.PeerFingerprints.push_back(fp);
  return {};
}

// The effect of one directive line; an error stops the parse.
base::Error Directive(std::string_view line, Config& cfg, Pending& pending) {
  auto fields = QuotedFields(line);
  if (!fields) return base::Error::Prefix(std::string(Fields(line).at(0)) + ": ", fields.error(), base::ErrorKind::Config);
  std::vector<std::string_view> f(fields->begin(), fields->end());
  if (f.empty()) return {};
  std::string_view name = f[0];
  size_t n = f.size();
  if (name == "remote") {
    return AddRemote(f, pending.remotes);
  } else if (name == "port" || name == "rport") {
    if (n < 2) return {};
    auto p = PortNumber(name, f[1]);
    if (!p) return p.error();
    cfg.Port = *p;
  } else if (name == "proto") {
    if (n >= 2) pending.proto = std::string(f[1]);
  } else if (name == "remote-random") {
    cfg.RemoteRandom = true;
  } else if (name == "remote-random-hostname") {
    cfg.RemoteRandomHostname = true;
  } else if (name == "server-poll-timeout" || name == "connect-timeout") {
    if (n < 2) return {};
    auto t = PollTimeout(name, f[1]);
    if (!t) return t.error();
    cfg.ServerPollTimeout = *t;
  } else if (name == "reneg-sec") {
    if (n < 2) return {};
    auto most = Bounded(name, f[1], 0, kMaxRenegSec);
    if (!most) return most.error();
    auto least = n >= 3 ? Bounded(name, f[2], 0, *most) : base::Result<int64_t>(*most);
    if (!least) return least.error();
    cfg.RenegSec = *most;
    cfg.RenegSecMin = *least;
  } else if (name == "reneg-bytes" || name == "reneg-pkts") {
    if (n < 2) return {};
    auto v = Bounded(name, f[1], 0, INT64_MAX);
    if (!v) return v.error();
    (name == "reneg-bytes" ? cfg.RenegBytes : cfg.RenegPackets) = *v;
  } else if (name == "hand-window" || name == "tran-window") {
    if (n < 2) return {};
    auto v = Bounded(name, f[1], 1, kMaxPollTimeout);
    if (!v) return v.error();
    (name == "hand-window" ? cfg.HandWindow : cfg.TranWindow) = *v;
  } else if (name == "cipher") {
    if (n >= 2) {
      cfg.Cipher = Upper(f[1]);
      cfg.CipherLine = true;
    }
  } else if (name == "data-ciphers-fallback") {
    if (n >= 2) cfg.CipherFallback = Upper(f[1]);
  } else if (name == "auth") {
    if (n >= 2) cfg.Auth = Upper(f[1]);
  } else if (name == "key-direction") {
    if (n >= 2) cfg.KeyDir = ParseInt(f[1]).value_or(0);
    pending.keyDirection = true;
  } else if (NamesBlockFile(name) && n >= 2) {
    pending.files.emplace_back(name, f[1]);
    if (name == "tls-auth" && n >= 3) {
      auto dir = ParseInt(f[2]);
      if (!dir || (*dir != 0 && *dir != 1))
        return ConfigError(fmt::format("tls-auth direction {} is not 0 or 1", base::Quote(f[2])));
      pending.tlsAuthDir = *dir;
    }
  } else if (name == "auth-user-pass") {
    // The credentials come from the definition, whatever file it names.
    cfg.AuthUserPass = true;
  } else if (name == "setenv" && n >= 3 && f[1] == "CLIENT_CERT" && f[2] == "0") {
    cfg.NoClientCert = true;
  } else if (name == "peer-fingerprint") {
    // "peer-fingerprint [inline]" (or nothing) stands for the block.
    if (n >= 2 && f[1] != "[inline]") return AddFingerprint(f[1], cfg);
    pending.fingerprintBlock = true;
  } else if (auto why = Unsupported(name)) {
    return ConfigError(fmt::format("{} is not supported: {}", name, why));
  } else if (name == "data-ciphers" || name == "ncp-ciphers") {
    if (n >= 2) return DataCiphers(f[1], cfg);
  } else if (name == "tls-cipher") {
    if (n >= 2) {
      cfg.TLSCipher = std::string(f[1]);
      auto lvl = SecLevel(f[1]);
      if (lvl && *lvl >= kMinSecLevel && *lvl <= 5) cfg.SecLevel = static_cast<int>(*lvl);
      if (lvl && *lvl < kMinSecLevel)
        return ConfigError(fmt::format("tls-cipher {}: security level {} is not supported (the lowest is {})", f[1], *lvl, kMinSecLevel));
    }
  } else if (name == "tls-ciphersuites") {
    if (n >= 2) cfg.TLSCipherSuites = std::string(f[1]);
  } else if (name == "tls-groups" || name == "ecdh-curve") {
    if (n >= 2) cfg.TLSGroups = std::string(f[1]);
  } else if (name == "tls-cert-profile") {
    if (n < 2) return {};
    if (f[1] == "legacy") cfg.SecLevel = 1;
    else if (f[1] == "preferred") cfg.SecLevel = 2;
    else return ConfigError(fmt::format("tls-cert-profile {} is not supported (legacy or preferred)", f[1]));
  } else if (name == "tls-version-min" || name == "tls-version-max") {
    if (n < 2) return {};
    int v = TlsVersion(f[1]);
    // "or-highest": a version this client does not know means its newest.
    if (v == 0 && name == "tls-version-min" && n >= 3 && f[2] == "or-highest") v = 13;
    if (v == 0) return ConfigError(fmt::format("{} {} is not a TLS version", name, base::Quote(f[1])));
    if (name == "tls-version-min") {
      // A lower minimum than TLS 1.2 is met by 1.2: this client speaks no older one.
      cfg.TLSVersionMin = std::max(v, 12);
    } else {
      if (v < 12) return ConfigError(fmt::format("tls-version-max {} is not supported (TLS 1.2 at least)", f[1]));
      cfg.TLSVersionMax = v;
    }
  } else if (name == "pull-filter") {
    if (n < 3) return ConfigError("pull-filter needs an action and a text");
    PullFilter pf{PullFilter::Action::Accept, std::string(f[2])};
    if (f[1] == "ignore") pf.action = PullFilter::Action::Ignore;
    else if (f[1] == "reject") pf.action = PullFilter::Action::Reject;
    else if (f[1] != "accept")
      return ConfigError(fmt::format("pull-filter {} is not an action (accept, ignore or reject)", base::Quote(f[1])));
    cfg.PullFilters.push_back(std::move(pf));
  } else if (name == "route-nopull") {
    cfg.RouteNoPull = true;
  } else if (name == "dns") {
    // OpenVPN 2.6's "dns server N address A [A...]" (IPv4 ones: the tunnel
    // carries no other).
    if (n >= 5 && f[1] == "server" && f[3] == "address")
      for (size_t i = 4; i < n; i++) AddDNS(f[i], cfg);
  } else if (name == "dev" || name == "dev-type") {
    if (n >= 2 && f[1].starts_with("tap"))
      return ConfigError(fmt::format("{} {} is not supported: only tun (IP packets), not Ethernet frames", name, f[1]));
  } else if (name == "key-method") {
    if (n >= 2 && f[1] != "2") return ConfigError(fmt::format("key-method {} is not supported (only 2)", f[1]));
  } else if (name == "dhcp-option") {
    // The servers to ask when the server pushes none (DNS6 ones could not
    // be reached).
    if (n >= 3 && f[1] == "DNS") AddDNS(f[2], cfg);
  } else if (name == "fragment") {
    if (n >= 2) cfg.Fragment = ParseInt(f[1]).value_or(0);
  } else if (name == "mssfix") {
    // The largest datagram to the server; "mtu" counts its IP and UDP
    // headers (28 bytes) too.
    if (n >= 2) cfg.MSSFix = ParseInt(f[1]).value_or(0);
    if (n >= 3 && f[2] == "mtu" && cfg.MSSFix > 28) cfg.MSSFix -= 28;
  } else if (name == "comp-lzo") {
    cfg.CompLZO = true;
  } else if (name == "compress") {
    // This client never compresses, but frames as the server expects.
    std::string_view alg = n >= 2 ? f[1] : "";
    if (alg.empty() || alg == "stub" || alg == "lz4") cfg.Compress = CompFraming::Swap;
    else if (alg == "lzo") cfg.Compress = CompFraming::LZO;
    else if (alg == "stub-v2" || alg == "lz4-v2") cfg.Compress = CompFraming::V2;
    else return ConfigError(fmt::format("compress {} is not supported", base::Quote(alg)));
  } else if (name == "verify-x509-name") {
    if (n >= 2) return VerifyX509Name(f, cfg);
  } else if (name == "remote-cert-tls") {
    if (n < 2) return {};
    if (f[1] != "server")
      return ConfigError(fmt::format("remote-cert-tls {} is not supported (only server)", f[1]));
    cfg.RemoteCertTLSServer = true;
  } else if (name == "remote-cert-eku" || name == "remote-cert-ku") {
    // Checks of the server this client does not make: refused, not skipped.
    return ConfigError(fmt::format("{} is not supported (use remote-cert-tls server)", name));
  } else if (name == "ns-cert-type") {
    if (n < 2) return {};
    if (f[1] != "server") return ConfigError(fmt::format("ns-cert-type {} is not supported (only server)", f[1]));
    cfg.NSCertTypeServer = true;
  }
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Link RemoteEntry::Kind() const { return LinkOf(Proto); }

bool RemoteEntry::IPv4Only() const { return Lower(Proto).starts_with("tcp4"); }

std::string RemoteEntry::Text() const { return fmt::format("{}:{} ({})", Host, Port, Proto); }

base::Result<TlsCryptV2Key> ParseTlsCryptV2ClientKey(std::string_view block) {
  std::optional<PemBlock> found;
  for (auto& b : PemBlocks(block))
    if (b.type == "OpenVPN tls-crypt-v2 client key") found = std::move(b);
  if (!found) return base::Error::New("no \"OpenVPN tls-crypt-v2 client key\" block");
  auto& der = found->der;
  // Kc, then WKc: its tag, Kc and metadata encrypted, and its own length last.
  // At most 1024 bytes, as OpenVPN makes and takes them.
  constexpr size_t kTagLen = 32, kMinWrapped = kTagLen + 256 + 2, kMaxWrapped = 1024;
  TlsCryptV2Key k;
  if (der.size() < k.key.size() + kMinWrapped) {
    base::Wipe(der.data(), der.size());
    return base::Error::New(fmt::format("client key is {} bytes, want at least {}", der.size(), k.key.size() + kMinWrapped));
  }
  if (der.size() > k.key.size() + kMaxWrapped) {
    base::Wipe(der.data(), der.size());
    return base::Error::New(fmt::format("the wrapped key is {} bytes, at most {}", der.size() - k.key.size(), kMaxWrapped));
  }
  std::copy_n(der.begin(), k.key.size(), k.key.begin());
  k.wrapped.assign(der.begin() + long(k.key.size()), der.end());
  base::Wipe(der.data(), der.size());
  const size_t len = size_t(k.wrapped[k.wrapped.size() - 2]) << 8 | k.wrapped.back();
  if (len != k.wrapped.size())
    return base::Error::New(fmt::format("the wrapped key says {} bytes and has {}", len, k.wrapped.size()));
  return k;
}

base::Result<StaticKey> ParseStaticKey(std::string_view block) {
  std::string hex;
  bool collecting = false;
  size_t start = 0;
  while (start <= block.size()) {
    size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = base::TrimSpace(block.substr(start, end - start));
    start = end + 1;
    if (line.starts_with("-----BEGIN")) {
      collecting = true;
    } else if (line.starts_with("-----END")) {
      collecting = false;
    } else if (collecting && !line.empty() && line[0] != '#') {
      hex += line;
    }
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    if (hi < 0) return ConfigError("invalid hex digit " + base::Quote(hex.substr(i, 1)));
    if (i + 1 == hex.size()) return ConfigError("odd length hex string");
    int lo = HexValue(hex[i + 1]);
    if (lo < 0) return ConfigError("invalid hex digit " + base::Quote(hex.substr(i + 1, 1)));
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  StaticKey key;
  if (bytes.size() != key.size()) return ConfigError(fmt::format("static key is {} bytes, want 256", bytes.size()));
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

base::Result<Config> ParseOVPN(std::string_view profile) {
  Config cfg;
  Pending pending;
  std::map<std::string, std::string, std::less<>> blocks;
  std::string* block = nullptr;  // the block being collected
  std::string closing;           // the line that ends it
  size_t pos = 0;
  while (pos < profile.size()) {
    size_t nl = profile.find('\n', pos);
    size_t end = nl == std::string_view::npos ? profile.size() : nl;
    // Whatever came after an over-long line would go unread, security
    // lines too: such a profile is refused.
    if (end - pos >= kMaxLine) return ConfigError("a line of the profile is longer than 1 MiB");
    std::string_view line = base::TrimSpace(profile.substr(pos, end - pos));
    pos = end + 1;

    if (block) {
      if (line == closing) {
        // A profile may hold several <connection> blocks: each adds its
        // servers where it stands among the remote lines.
        if (closing == "</connection>")
          if (auto err = ConnectionBlock(*block, pending, cfg)) return err;
        block = nullptr;
      } else {
        block->append(line);
        block->push_back('\n');
      }
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.size() >= 2 && line.front() == '<' && line.back() == '>' && !line.starts_with("</")) {
      std::string name(line.substr(1, line.size() - 2));
      closing = "</" + name + ">";
      block = &(blocks[name] = std::string());
      continue;
    }
    if (auto err = Directive(line, cfg, pending)) return err;
  }
  // An unclosed block would swallow the lines after it unread.
  if (block) return ConfigError(fmt::format("the profile's <{}> block is not closed", closing.substr(2, closing.size() - 3)));

  if (pending.remotes.size() > kMaxRemotes)
    return ConfigError(fmt::format("the profile names {} servers; at most {} are supported", pending.remotes.size(),
                                   kMaxRemotes));
  for (auto& r : pending.remotes) {
    cfg.Remotes.push_back(RemoteEntry{std::move(r.host), r.port.value_or(cfg.Port),
                                      r.proto.empty() ? pending.proto : std::move(r.proto), r.pollTimeout});
  }
  // A profile without a remote is a template: the definition names the
  // server (a start without one fails). One whose every server needs a
  // protocol this client lacks is refused.
  if (!cfg.Remotes.empty() &&
      std::none_of(cfg.Remotes.begin(), cfg.Remotes.end(), [](auto& r) { return r.Kind() != Link::None; })) {
    return Unusable(cfg.Remotes.front().Proto);
  }
  if (cfg.Remotes.empty() && LinkOf(pending.proto) == Link::None) return Unusable(pending.proto);
  cfg.Proto = pending.proto;

  auto text = [&](std::string_view name) {
    auto it = blocks.find(name);
    return it == blocks.end() ? std::string() : it->second;
  };
  cfg.CA = text("ca");
  cfg.Cert = text("cert");
  cfg.Key = text("key");
  // Intermediate certificates the client sends after its own.
  if (!cfg.Cert.empty()) cfg.Cert += text("extra-certs");
  if (blocks.count("pkcs12")) return ConfigError("pkcs12 is not supported: give the certificate and key as <ca>, <cert> and <key>");
  // Blocks that stand for lines this client cannot honour.
  for (const char* name : {"secret", "crl-verify", "verify-hash"})
    if (blocks.count(name))
      if (auto why = Unsupported(name)) return ConfigError(fmt::format("{} is not supported: {}", name, why));
  if (pending.fingerprintBlock || blocks.count("peer-fingerprint")) {
    const std::string fps = text("peer-fingerprint");
    const size_t before = cfg.PeerFingerprints.size();
    for (size_t at = 0; at < fps.size();) {
      size_t end = std::min(fps.find('\n', at), fps.size());
      auto line = base::TrimSpace(std::string_view(fps).substr(at, end - at));
      at = end + 1;
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (auto err = AddFingerprint(line, cfg)) return err;
    }
    // A pin the profile meant must not vanish: that would leave the CA alone.
    if (cfg.PeerFingerprints.size() == before)
      return ConfigError("peer-fingerprint: the profile's <peer-fingerprint> block is missing or holds no fingerprint");
  }
  // Inline credentials: a login, with the user name and password the
  // definition does not give.
  if (auto it = blocks.find("auth-user-pass"); it != blocks.end()) {
    cfg.AuthUserPass = true;
    auto nl = it->second.find('\n');
    cfg.InlineUsername = it->second.substr(0, nl);
    if (nl != std::string::npos) cfg.InlinePassword = it->second.substr(nl + 1, it->second.find('\n', nl + 1) - nl - 1);
    base::Wipe(it->second.data(), it->second.size());
  }
  // A file the profile names cannot be read here: the block must come with it.
  for (const auto& [block, file] : pending.files) {
    if (!text(block).empty()) continue;
    if (file == "[inline]") return ConfigError(fmt::format("the profile has no <{}> block for its {} line", block, block));
    return ConfigError(fmt::format("{} must be inline: the profile names the file {}", block, base::Quote(file)));
  }
  if (blocks.count("tls-crypt-v2")) {
    auto v2 = text("tls-crypt-v2");
    auto key = ParseTlsCryptV2ClientKey(v2);
    base::Wipe(v2.data(), v2.size());
    if (auto it = blocks.find("tls-crypt-v2"); it != blocks.end()) base::Wipe(it->second.data(), it->second.size());
    if (!key) return base::Error::Prefix("tls-crypt-v2: ", key.error(), base::ErrorKind::Config);
    cfg.TLSCryptV2 = std::move(*key);
    if (!text("tls-auth").empty() || !text("tls-crypt").empty())
      return ConfigError("the profile has <tls-crypt-v2> beside <tls-auth> or <tls-crypt>");
  }
  if (auto tc = text("tls-crypt"); !tc.empty()) {
    auto key = ParseStaticKey(tc);
    if (!key) return base::Error::Prefix("tls-crypt: ", key.error(), base::ErrorKind::Config);
    cfg.TLSCrypt = *key;
    if (!text("tls-auth").empty()) return ConfigError("the profile has both <tls-auth> and <tls-crypt>");
  }
  if (auto ta = text("tls-auth"); !ta.empty()) {
    auto key = ParseStaticKey(ta);
    if (!key) return base::Error::Prefix("tls-auth: ", key.error(), base::ErrorKind::Config);
    cfg.TLSAuth = *key;
    if (!pending.keyDirection && pending.tlsAuthDir) cfg.KeyDir = *pending.tlsAuthDir;
  }
  if (cfg.CA.empty() && cfg.PeerFingerprints.empty())
    return ConfigError("the profile needs an inline <ca> or a peer-fingerprint");
  // Nothing here may ask for a passphrase; a key that needs one is refused
  // by name rather than failing as unreadable when the tunnel starts.
  if (cfg.Key.find("ENCRYPTED") != std::string::npos)
    return ConfigError("the private key in <key> is encrypted: keys with a passphrase are not supported");
  // Providers' profiles log in with a user name and password and carry no
  // client certificate; a certificate, when there is one, needs its key.
  if (!cfg.Cert.empty() && cfg.Key.empty()) return ConfigError("the profile has a <cert> but no <key>");
  if (cfg.Cert.empty() && !cfg.Key.empty()) return ConfigError("the profile has a <key> but no <cert>");
  if (cfg.Cert.empty() && !cfg.AuthUserPass && !cfg.NoClientCert)
    return ConfigError("the profile has no client certificate (<cert> and <key>) and no auth-user-pass login");
  if (cfg.TLSVersionMax && cfg.TLSVersionMin > cfg.TLSVersionMax)
    return ConfigError("tls-version-min 1.3 is above tls-version-max 1.2");
  // The "cipher" line's cipher and the fallback are offered too, after
  // what data-ciphers lists (a CBC cipher only so: never by default).
  for (const auto* c : {cfg.CipherLine ? &cfg.Cipher : nullptr, &cfg.CipherFallback})
    if (c && IsDataCipher(*c) && std::find(cfg.DataCiphers.begin(), cfg.DataCiphers.end(), *c) == cfg.DataCiphers.end())
      cfg.DataCiphers.push_back(*c);
  std::stable_partition(cfg.DataCiphers.begin(), cfg.DataCiphers.end(), [](const auto& c) { return IsAeadCipher(c); });
  // A CBC cipher's HMAC is the profile's "auth": one this client cannot
  // compute (or none) would leave packets unauthenticated or unreadable.
  const bool cbc = std::any_of(cfg.DataCiphers.begin(), cfg.DataCiphers.end(), [](auto& c) { return IsCbcCipher(c); }) ||
                   (!cfg.CipherFallback.empty() ? IsCbcCipher(cfg.CipherFallback) : IsCbcCipher(cfg.Cipher));
  if (cbc && cfg.Auth != "SHA1" && cfg.Auth != "SHA256" && cfg.Auth != "SHA512")
    return ConfigError(fmt::format("auth {}: the CBC ciphers take {}", cfg.Auth, kCbcDigests));
  // A CBC packet adds its HMAC, IV and padding: the fragment must hold them too.
  const int64_t cbcExtra = 16 + (cfg.Auth == "SHA1" ? 20 : cfg.Auth == "SHA256" ? 32 : 64);
  if (cbc && cfg.Fragment > 0 && cfg.Fragment < kMinFragment + cbcExtra)
    return ConfigError(fmt::format("fragment {} is too small for the CBC ciphers with auth {} (at least {})",
                                   cfg.Fragment, cfg.Auth, kMinFragment + cbcExtra));
  // Refused here, as a profile error, rather than when the tunnel starts.
  if (cfg.Fragment > 0 && cfg.Fragment < kMinFragment)
    return ConfigError(fmt::format("fragment {} is too small (at least {})", cfg.Fragment, kMinFragment));
  return cfg;
}

}  // namespace ovpn
