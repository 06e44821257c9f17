#include "base/json_writer.h"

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
    // Multi-byte: validate, copy valid sequences, replace each bad byte.
    size_t len = 0;
    uint32_t r = 0, min = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; r = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; r = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; r = c & 0x07; min = 0x10000; }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      if ((b(i + k) & 0xC0) != 0x80) ok = false;
      else r = (r << 6) | (b(i + k) & 0x3F);
    }
    if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      out += "\\ufffd";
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
