// Reads an inline OpenVPN client profile: the few directives the client acts
// on, the inline blocks, and the tls-auth static key.
#include "ovpn/config.h"

#include <charconv>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "ovpn/data.h"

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

bool IsUDP(std::string_view proto) {
  if (proto.size() < 3) return false;
  for (size_t i = 0; i < 3; i++)
    if ((proto[i] | 0x20) != "udp"[i]) return false;
  return true;
}

base::Error NotUDP(std::string_view proto) {
  return ConfigError(fmt::format("only UDP profiles are supported, got proto {}", proto));
}

// Splits a line into parameters the way OpenVPN reads its own profiles:
// single quotes keep their text as it stands, double quotes group text in
// which a backslash escapes the next character, as it does outside quotes.
// Used where a parameter may hold blanks (a subject name).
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
  if (quote) return ConfigError("verify-x509-name: a quote is not closed");
  if (inField) out.push_back(std::move(cur));
  return out;
}

// "verify-x509-name NAME [TYPE]": the type defaults to subject; a type the
// client cannot check is refused rather than skipped.
base::Error VerifyX509Name(std::string_view line, Config& cfg) {
  auto fields = QuotedFields(line);
  if (!fields) return fields.error();
  auto& f = *fields;
  if (f.size() < 2) return {};
  VerifyType type = VerifyType::Subject;
  size_t nameEnd = f.size();
  if (f.size() > 2) {
    const std::string& t = f.back();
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
};

// Directives whose argument names a file holding a block of the profile.
bool NamesBlockFile(std::string_view name) {
  return name == "ca" || name == "cert" || name == "key" || name == "tls-auth" || name == "tls-crypt";
}

// The effect of one directive line; an error stops the parse.
base::Error Directive(std::string_view line, Config& cfg, Pending& pending) {
  auto f = Fields(line);
  if (f.empty()) return {};
  std::string_view name = f[0];
  size_t n = f.size();
  if (name == "remote") {
    if (n < 2 || !cfg.Remote.empty()) return {};
    cfg.Remote = std::string(f[1]);
    if (n >= 3)
      if (auto p = ParseInt(f[2])) cfg.Port = *p;
    // The protocol of the remote the client uses is checked like "proto".
    if (n >= 4 && !IsUDP(f[3])) return NotUDP(f[3]);
  } else if (name == "port") {
    if (n >= 2)
      if (auto p = ParseInt(f[1])) cfg.Port = *p;
  } else if (name == "proto") {
    if (n >= 2 && !IsUDP(f[1])) return NotUDP(f[1]);
  } else if (name == "cipher") {
    if (n >= 2) cfg.Cipher = Upper(f[1]);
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
  } else if (name == "tls-crypt-v2") {
    return ConfigError(fmt::format("{} is not supported yet", name));
  } else if (name == "fragment") {
    if (n >= 2) cfg.Fragment = ParseInt(f[1]).value_or(0);
  } else if (name == "mssfix") {
    if (n >= 2) cfg.MSSFix = ParseInt(f[1]).value_or(0);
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
    if (n >= 2) return VerifyX509Name(line, cfg);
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
    // A line that does not fit with its line end ends the scan, as the end
    // of the text would.
    if (end - pos >= kMaxLine) break;
    std::string_view line = base::TrimSpace(profile.substr(pos, end - pos));
    pos = end + 1;

    if (block) {
      if (line == closing) {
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

  auto text = [&](std::string_view name) {
    auto it = blocks.find(name);
    return it == blocks.end() ? std::string() : it->second;
  };
  cfg.CA = text("ca");
  cfg.Cert = text("cert");
  cfg.Key = text("key");
  // A file the profile names cannot be read here: the block must come with it.
  for (const auto& [block, file] : pending.files) {
    if (!text(block).empty()) continue;
    if (file == "[inline]") return ConfigError(fmt::format("the profile has no <{}> block for its {} line", block, block));
    return ConfigError(fmt::format("{} must be inline: the profile names the file {}", block, base::Quote(file)));
  }
  if (blocks.count("tls-crypt-v2")) return ConfigError("tls-crypt-v2 is not supported yet");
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
  if (cfg.Remote.empty()) return ConfigError("the profile names no remote server");
  if (cfg.CA.empty()) return ConfigError("the profile needs an inline <ca>");
  // Providers' profiles log in with a user name and password and carry no
  // client certificate; a certificate, when there is one, needs its key.
  if (!cfg.Cert.empty() && cfg.Key.empty()) return ConfigError("the profile has a <cert> but no <key>");
  if (cfg.Cert.empty() && !cfg.Key.empty()) return ConfigError("the profile has a <key> but no <cert>");
  if (cfg.Cert.empty() && !cfg.AuthUserPass && !cfg.NoClientCert)
    return ConfigError("the profile has no client certificate (<cert> and <key>) and no auth-user-pass login");
  // Refused here, as a profile error, rather than when the tunnel starts.
  if (cfg.Fragment > 0 && cfg.Fragment < kMinFragment)
    return ConfigError(fmt::format("fragment {} is too small (at least {})", cfg.Fragment, kMinFragment));
  return cfg;
}

}  // namespace ovpn
