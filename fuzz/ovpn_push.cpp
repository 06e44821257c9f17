// Push replies from the server: the input, cut at zero bytes as the control
// channel cuts messages, into AddPushReply one message after another, then
// the collected options into ApplyPushedOptions and PushLogText.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovpn/push.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The first white-space separated field and the second, if any.
std::pair<std::string_view, std::string_view> FirstTwo(std::string_view s) {
  auto field = [&](size_t& i) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) i++;
    return s.substr(start, i - start);
  };
  size_t i = 0;
  auto a = field(i);
  return {a, field(i)};
}

bool Credential(std::string_view name) { return name == "auth-token" || name == "auth-token-user"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ovpn::PushOptions options;
  for (size_t at = 0; at <= in.size();) {
    size_t end = std::min(in.find('\0', at), in.size());
    std::string_view m = in.substr(at, end - at);
    at = end + 1;
    const size_t before = options.size();
    const bool more = ovpn::AddPushReply(m, options);
    bool continuation = false;
    size_t commas = 0;
    for (size_t i = m.find(','); i != std::string_view::npos; i = m.find(',', i + 1)) {
      commas++;
      size_t next = m.find(',', i + 1);
      std::string_view piece = m.substr(i + 1, next == std::string_view::npos ? next : next - i - 1);
      while (!piece.empty() && IsSpace(piece.front())) piece.remove_prefix(1);
      while (!piece.empty() && IsSpace(piece.back())) piece.remove_suffix(1);
      continuation = continuation || piece == "push-continuation 2";
    }
    if (more != continuation) __builtin_trap();
    // Each new option is one trimmed piece after the first comma.
    if (options.size() - before > commas) __builtin_trap();
    for (size_t i = before; i < options.size(); i++) {
      const auto& o = options[i];
      if (o.find(',') != std::string::npos || o.starts_with("push-continuation")) __builtin_trap();
      if (!o.empty() && (IsSpace(o.front()) || IsSpace(o.back()))) __builtin_trap();
    }
  }

  auto p = ovpn::ApplyPushedOptions(options, "AES-256-GCM");
  if (p.mtu <= 0 || p.ping < 0 || p.pingRestart < 0 || p.dns.size() > options.size()) __builtin_trap();
  if (p.cipher != "AES-256-GCM") {
    for (char c : p.cipher)
      if (c >= 'a' && c <= 'z') __builtin_trap();
  }
  // Applied in order, a later option overriding an earlier one: the options
  // twice over read the same, with every DNS server twice.
  ovpn::PushOptions twice = options;
  twice.insert(twice.end(), options.begin(), options.end());
  auto q = ovpn::ApplyPushedOptions(twice, "AES-256-GCM");
  if (q.cipher != p.cipher || q.peerID != p.peerID || q.mtu != p.mtu || q.local != p.local || q.ping != p.ping ||
      q.pingRestart != p.pingRestart || q.framing != p.framing || q.dns.size() != 2 * p.dns.size())
    __builtin_trap();

  // The token taken is the value of an "auth-token" line (the last one),
  // whole, and never more than the options hold.
  base::SecretString token, user;
  ovpn::TakeAuthToken(options, token, user);
  if (!token.empty()) {
    bool found = false;
    for (const auto& o : options) found = found || o.find(token) != std::string::npos;
    if (!found || token.find_first_of(" \t") != std::string::npos) __builtin_trap();
  }

  // The log shows every option as pushed but a credential, whose line does
  // not depend on its value.
  const std::string log = ovpn::PushLogText(options);
  bool bars = false;
  for (const auto& o : options) bars = bars || o.find('|') != std::string::npos;
  if (bars) return 0;  // a piece could not be told from the separator
  std::vector<std::string_view> parts;
  std::string_view rest = log;
  while (true) {
    size_t sep = rest.find(" | ");
    parts.push_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 3);
  }
  if (options.empty() ? !log.empty() : parts.size() != options.size()) __builtin_trap();
  for (size_t i = 0; i < options.size(); i++) {
    auto [name, value] = FirstTwo(options[i]);
    if (!Credential(name)) {
      if (parts[i] != options[i]) __builtin_trap();
    } else if (!value.empty()) {
      const ovpn::PushOptions other = {base::SecretString(name) + " v"};
      if (parts[i] != ovpn::PushLogText(other)) __builtin_trap();
    }
  }
  return 0;
}
