#include "ovpn/push.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>

#include "base/text.h"

namespace ovpn {

namespace {

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<int64_t> Int(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<boost::asio::ip::address> Address(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
  return a;
}

std::optional<CompFraming> Compression(const std::vector<std::string_view>& f) {
  if (f[0] == "comp-lzo") return CompFraming::LZO;  // any mode: this client never compresses
  if (f[0] != "compress") return std::nullopt;
  if (f.size() < 2 || f[1] == "stub" || f[1] == "lz4") return CompFraming::Swap;
  if (f[1] == "lzo") return CompFraming::LZO;
  if (f[1] == "stub-v2" || f[1] == "lz4-v2") return CompFraming::V2;
  return std::nullopt;
}

}  // namespace

bool AddPushReply(std::string_view message, PushOptions& options) {
  bool more = false;
  size_t at = message.find(',');
  while (at != std::string_view::npos) {
    size_t next = message.find(',', at + 1);
    auto piece = base::TrimSpace(message.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    at = next;
    if (piece == "push-continuation 2") {
      more = true;
      continue;
    }
    if (piece.starts_with("push-continuation")) continue;
    options.emplace_back(piece);
  }
  return more;
}

base::Error FilterPushed(const Config& cfg, PushOptions& options) {
  PushOptions kept;
  for (auto& o : options) {
    std::string_view text = o;
    auto action = PullFilter::Action::Accept;
    for (const auto& pf : cfg.PullFilters)
      if (text.starts_with(pf.text)) {
        action = pf.action;
        break;
      }
    if (action == PullFilter::Action::Reject) {
      auto f = Fields(text);
      return base::Error::New(fmt::format("the server pushed {}, which the profile's pull-filter rejects",
                                          f.empty() ? std::string() : std::string(f[0])));
    }
    if (cfg.RouteNoPull && (text.starts_with("dhcp-option") || text.starts_with("dns ")))
      action = PullFilter::Action::Ignore;
    if (action == PullFilter::Action::Accept) kept.push_back(std::move(o));
  }
  options = std::move(kept);
  return {};
}

PushedOptions ApplyPushedOptions(std::span<const base::SecretString> options, std::string cipher) {
  PushedOptions p;
  p.cipher = std::move(cipher);
  for (const auto& o : options) {
    auto f = Fields(o);
    if (f.empty()) continue;
    if (auto c = Compression(f)) {
      p.framing = c;
      continue;
    }
    if (f.size() < 2) continue;
    if (f[0] == "cipher") {
      p.cipher = std::string(f[1]);
      p.cipherPushed = true;
      std::transform(p.cipher.begin(), p.cipher.end(), p.cipher.begin(),
                     [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    } else if (f[0] == "key-derivation") {
      p.ekm = p.ekm || f[1] == "tls-ekm";
    } else if (f[0] == "protocol-flags") {
      p.ekm = p.ekm || std::find(f.begin() + 1, f.end(), "tls-ekm") != f.end();
    } else if (f[0] == "peer-id") {
      p.peerID = Int(f[1]).value_or(0);
    } else if (f[0] == "tun-mtu") {
      if (auto v = Int(f[1]); v && *v > 0) p.mtu = *v;
    } else if (f[0] == "ifconfig") {
      auto a = Address(f[1]);
      p.local = a && a->is_v4() ? std::optional(a->to_v4()) : std::nullopt;
    } else if (f[0] == "dhcp-option") {
      if (f.size() >= 3 && f[1] == "DNS")
        if (auto a = Address(f[2])) p.dns.push_back(*a);
    } else if (f[0] == "dns") {
      // OpenVPN 2.6's form: "dns server N address A [A...]", each address
      // perhaps with a port; the tunnel carries IPv4 only.
      if (f.size() >= 5 && f[1] == "server" && f[3] == "address")
        for (size_t i = 4; i < f.size(); i++)
          if (auto a = Address(f[i].substr(0, f[i].find(':'))); a && a->is_v4()) p.dns.push_back(*a);
    } else if (f[0] == "ping") {
      if (auto v = Int(f[1]); v && *v > 0) p.ping = *v;
    } else if (f[0] == "ping-restart") {
      if (auto v = Int(f[1]); v && *v > 0) p.pingRestart = *v;
    }
  }
  return p;
}

void TakeAuthToken(std::span<const base::SecretString> options, base::SecretString& token, base::SecretString& user) {
  for (const auto& o : options) {
    auto f = Fields(o);
    if (f.size() < 2) continue;
    if (f[0] == "auth-token") {
      token.assign(f[1]);
    } else if (f[0] == "auth-token-user") {
      auto raw = base::DecodeBase64(f[1]);
      if (!raw) continue;
      user.assign(raw->begin(), raw->end());
      OPENSSL_cleanse(raw->data(), raw->size());
    }
  }
}

std::string PushLogText(std::span<const base::SecretString> options) {
  std::string out;
  for (size_t i = 0; i < options.size(); i++) {
    if (i) out += " | ";
    std::string_view o = options[i];
    auto f = Fields(o);
    if (!f.empty() && (f[0] == "auth-token" || f[0] == "auth-token-user")) {
      out += std::string(f[0]) + " [hidden]";
      continue;
    }
    out += o;
  }
  return out;
}

}  // namespace ovpn
