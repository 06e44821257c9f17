// A TCP server's byte stream cut into packets, however the reads split it:
// the first byte picks the cut points; the packets must come out the same
// whichever the cuts, and a stream once out of step stays so.
#include <cstdint>
#include <vector>

#include "ovpn/stream_framing.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

bool Cut(const uint8_t* d, size_t n, size_t step, Packets& out) {
  ovpn::StreamDeframer f;
  bool ok = true;
  for (size_t at = 0; at < n && ok; at += step) {
    const size_t k = std::min(step, n - at);
    ok = !f.Feed(d + at, k, [&](const uint8_t* p, size_t len) {
      if (len == 0 || len > ovpn::kMaxStreamPacket) __builtin_trap();
      out.emplace_back(p, p + len);
    });
  }
  if (!ok && !f.Feed(d, 0, [](const uint8_t*, size_t) { __builtin_trap(); })) __builtin_trap();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 7;
  data++, size--;
  Packets whole, cut;
  const bool okWhole = Cut(data, size, size ? size : 1, whole);
  const bool okCut = Cut(data, size, step, cut);
  if (okWhole != okCut || whole != cut) __builtin_trap();
  return 0;
}
