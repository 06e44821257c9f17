#include "ovpn/pem.h"

#include <openssl/evp.h>

#include "base/text.h"

namespace ovpn {

std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(base::TrimSpace(text.substr(start, end - start)));
    start = end + 1;
  }
  constexpr std::string_view begin = "-----BEGIN ", dashes = "-----";
  std::vector<PemBlock> out;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view l = lines[i++];
    if (!l.starts_with(begin) || !l.ends_with(dashes) || l.size() < begin.size() + dashes.size()) continue;
    PemBlock b;
    b.type = std::string(l.substr(begin.size(), l.size() - begin.size() - dashes.size()));
    const std::string endLine = "-----END " + b.type + "-----";
    size_t j = i;
    while (j < lines.size() && lines[j].find(':') != std::string_view::npos && !lines[j].starts_with(begin)) {
      b.headers = true;
      j++;
    }
    std::string body;
    bool ended = false;
    for (; j < lines.size(); j++) {
      if (lines[j] == endLine) {
        ended = true;
        break;
      }
      if (lines[j].starts_with(begin)) break;  // a new block starts: this one is broken
      for (char c : lines[j])
        if (c != ' ' && c != '\t') body += c;
    }
    // A broken block is skipped; the search goes on after its BEGIN line.
    if (!ended) continue;
    auto der = base::DecodeBase64(body);
    if (!der) continue;
    b.der = std::move(*der);
    out.push_back(std::move(b));
    i = j + 1;
  }
  return out;
}

}  // namespace ovpn
