// Text helpers that print values the way the event stream and log lines
// expect: quoted strings, durations such as 5m0s, lists as [a b].
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base {

// A double-quoted string with Go-style escapes (\n, \t, \", \\, \xNN for
// bytes that are not valid UTF-8, \u for non-printable runes).
std::string Quote(std::string_view s);

// A duration as hours, minutes and seconds: 45s, 5m0s, 1h0m0s, 1.5s, 100ms.
std::string FormatDuration(std::chrono::nanoseconds d);

// Decodes the UTF-8 sequence at s[i]; its length, or 0 when it is invalid
// (cut short, overlong, a surrogate, beyond U+10FFFF).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);
// Appends the rune as UTF-8.
void AppendUtf8(std::string& out, char32_t r);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const uint8_t> bytes);
// Standard base64 (RFC 4648 alphabet, with padding); nothing for any other text.
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view s);

// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// Elements in square brackets separated by blanks.
std::string FormatList(const std::vector<std::string>& items);

// Log text: without arguments the format is kept verbatim; with arguments it
// is formatted and trimmed.
inline std::string LogText(std::string_view format) { return std::string(format); }
template <typename... Args>
  requires(sizeof...(Args) > 0)
std::string LogText(fmt::format_string<Args...> format, Args&&... args) {
  auto s = fmt::format(format, std::forward<Args>(args)...);
  return std::string(TrimSpace(s));
}

// Unix time helpers.
int64_t UnixMilli(std::chrono::system_clock::time_point t);
int64_t UnixSeconds(std::chrono::system_clock::time_point t);
inline int64_t NowUnixMilli() { return UnixMilli(std::chrono::system_clock::now()); }

}  // namespace base
