// A server's compressed packets through the decompressors. Input:
//   [cfg][edit count][edits: position (2 bytes), xor][payload]
// cfg bits 0-1 pick the framing (none, LZO, swap, v2). Without bit 2 the
// payload is the received content as it stands. With it, the payload is a
// packet the target compresses itself (bit 3: LZO, else LZ4; v2 carries LZ4
// alone) and frames as a server would; bits 5-7 cut that many bytes off the
// end and the edits flip bytes in it, so the decoders meet streams that are
// nearly right. An untouched one must come back as the packet it was.
#include <lz4.h>
#include <lzo/lzo1x.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ovpn/compress.h"

using namespace ovpn;

namespace {

std::vector<uint8_t> Compress(bool lzo, const uint8_t* in, size_t n) {
  std::vector<uint8_t> out;
  if (lzo) {
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) __builtin_trap();
    static std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
    out.resize(n + n / 16 + 67);
    lzo_uint len = out.size();
    if (lzo1x_1_compress(in, n, out.data(), &len, work.data()) != LZO_E_OK) __builtin_trap();
    out.resize(len);
  } else {
    out.resize(LZ4_compressBound(int(n)));
    const int len = LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out.data()),
                                         int(n), int(out.size()));
    if (len <= 0) __builtin_trap();
    out.resize(len);
  }
  return out;
}

// The content a server sends for compressed data `c`.
std::vector<uint8_t> Frame(CompFraming f, bool lzo, const std::vector<uint8_t>& c) {
  std::vector<uint8_t> b;
  if (f == CompFraming::V2) {
    b = {0x50, 0x01};
    b.insert(b.end(), c.begin(), c.end());
  } else if (lzo) {
    b = {0x66};
    b.insert(b.end(), c.begin(), c.end());
  } else {
    b = {0x69};
    if (!c.empty()) {
      b.insert(b.end(), c.begin() + 1, c.end());
      b.push_back(c[0]);
    }
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t cfg = data[0];
  const CompFraming framing = static_cast<CompFraming>(cfg & 3);
  const bool compress = (cfg & 4) && framing != CompFraming::None;
  const bool lzo = (cfg & 8) && framing != CompFraming::V2;
  const size_t cut = cfg >> 5;
  const size_t edits = data[1];
  size_t i = 2;
  const size_t editsAt = i;
  i = std::min(size, i + 3 * edits);
  const size_t editBytes = i - editsAt;
  const uint8_t* payload = data + i;
  const size_t n = size - i;

  std::vector<uint8_t> content;
  bool untouched = false;
  if (compress) {
    content = Frame(framing, lzo, Compress(lzo, payload, n));
    content.resize(content.size() - std::min(cut, content.size()));
    for (size_t e = 0; e + 3 <= editBytes; e += 3) {
      if (content.empty()) break;
      const size_t pos = (size_t(data[editsAt + e]) << 8 | data[editsAt + e + 1]) % content.size();
      content[pos] ^= data[editsAt + e + 2];
    }
    untouched = cut == 0 && editBytes == 0;
  } else {
    content.assign(payload, payload + n);
  }

  std::vector<uint8_t> scratch;
  auto r = CompUnframe(framing, content, scratch);
  if (!r) {
    if (untouched && n <= kMaxDecompressed) __builtin_trap();
    return 0;
  }
  const uint8_t* p = r->data();
  const bool inContent = p >= content.data() && p + r->size() <= content.data() + content.size();
  const bool inScratch = p >= scratch.data() && p + r->size() <= scratch.data() + scratch.size();
  if (!r->empty() && !inContent && !inScratch) __builtin_trap();
  if (r->size() > kMaxDecompressed) __builtin_trap();
  if (untouched && (r->size() != n || std::memcmp(r->data(), payload, n) != 0)) __builtin_trap();
  return 0;
}
