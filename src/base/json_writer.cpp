/*
 * Appends a string to the output as a quoted JSON literal, copying valid text and escaping or
 * replacing the rest.
 */
#include "base/json_writer.h"

#include "base/text.h"

namespace base {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  const size_t n = s.size();
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned c = b(i);
    if (c < 0x80) {
      // '<', '>' and '&' are kept out here so that they reach the numeric escape below.
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
      }
      i++;
      continue;
    }
    // Multi-byte: copy valid sequences, replace each bad byte.
    char32_t r;
    size_t len = DecodeRune(s, i, r);
    if (len == 0) {
      out += "\\ufffd";
      // Advancing one byte keeps the loop moving and lets decoding resume at the next byte.
      i++;
      continue;
    }
    if (r == 0x2028) out += "\\u2028";
    else if (r == 0x2029) out += "\\u2029";
    else out.append(s.substr(i, len));
    i += len;
  }
  out += '"';
}

}  // namespace base
