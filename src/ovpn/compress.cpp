#include "ovpn/compress.h"

#include <algorithm>

#include <fmt/format.h>
#include <lz4.h>
#include <lzo/lzo1x.h>

namespace ovpn {

namespace {

constexpr uint8_t kCompNone = 0xFA;  // framing byte of an uncompressed packet
constexpr uint8_t kCompSwap = 0xFB;  // the last byte was moved to the front
constexpr uint8_t kCompLZO = 0x66;
constexpr uint8_t kCompLZ4Swap = 0x69;  // LZ4 data follows, rearranged as for kCompSwap
constexpr uint8_t kCompV2 = 0x50;  // a v2 framing header follows: 0x50, then the algorithm
constexpr uint8_t kCompV2None = 0;
constexpr uint8_t kCompV2LZ4 = 1;

enum class Algo { LZO, LZ4 };

// The libraries' safe decoders stay inside the bounds they are given,
// whatever the input: a packet that would grow past the bound fails.
base::Result<std::span<uint8_t>> Decompress(Algo a, std::span<const uint8_t> in, std::vector<uint8_t>& scratch,
                                            size_t limit) {
  limit = std::min(limit, kMaxDecompressed);
  if (scratch.size() < limit) scratch.resize(limit);
  if (a == Algo::LZ4) {
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(scratch.data()),
                                      static_cast<int>(in.size()), static_cast<int>(limit));
    if (n < 0) return ErrDecompress();
    return std::span<uint8_t>(scratch.data(), size_t(n));
  }
  // The library checks once that it was built as these headers say.
  static const bool lzoReady = lzo_init() == LZO_E_OK;
  if (!lzoReady) return ErrDecompress();
  lzo_uint n = limit;
  // Trailing bytes (LZO_E_INPUT_NOT_CONSUMED) mean a corrupt packet too.
  if (lzo1x_decompress_safe(in.data(), in.size(), scratch.data(), &n, nullptr) != LZO_E_OK) return ErrDecompress();
  return std::span<uint8_t>(scratch.data(), size_t(n));
}

// Puts back the first byte of a swap-framed content, which travels last.
std::span<uint8_t> Unswap(std::span<uint8_t> content) {
  content[0] = content.back();
  return content.first(content.size() - 1);
}

}  // namespace

const base::Error& ErrCompressed() {
  static const base::Error e = base::Error::New("server sent a packet compressed with an unknown algorithm");
  return e;
}
const base::Error& ErrDecompress() {
  static const base::Error e =
      base::Error::New("server sent a corrupt compressed packet, or one larger than the tunnel's MTU");
  return e;
}

CompFramed CompFrame(CompFraming f, std::span<const uint8_t> ip, std::vector<uint8_t>& scratch) {
  CompFramed out;
  out.content = ip;
  // For Swap and for a v2 escape the packet itself changes, so a copy is
  // framed instead (neither happens on the usual paths: an IP packet never
  // starts with 0x50).
  switch (f) {
    case CompFraming::None:
      break;
    case CompFraming::LZO:
      out.hasByte = true;
      out.byte = kCompNone;
      break;
    case CompFraming::Swap:
      out.hasByte = true;
      out.byte = kCompSwap;
      if (!ip.empty()) {
        scratch.assign(ip.begin() + 1, ip.end());
        scratch.push_back(ip[0]);
        out.content = scratch;
      }
      break;
    case CompFraming::V2:
      if (!ip.empty() && ip[0] == kCompV2) {
        out.hasByte = true;
        out.byte = kCompV2;
        scratch.assign(1, 0);
        scratch.insert(scratch.end(), ip.begin(), ip.end());
        out.content = scratch;
      }
      break;
  }
  return out;
}

base::Result<std::span<uint8_t>> CompUnframe(CompFraming f, std::span<uint8_t> content,
                                             std::vector<uint8_t>& scratch, size_t limit) {
  if (f == CompFraming::V2 && !content.empty() && content[0] == kCompV2) {
    if (content.size() < 2) return ErrDecompress();  // a header cut short
    if (content[1] == kCompV2None) return content.subspan(2);
    if (content[1] == kCompV2LZ4) return Decompress(Algo::LZ4, content.subspan(2), scratch, limit);
    return ErrCompressed();
  }
  // Either one-byte framing reads all four bytes, each as its own framing
  // means it (they never collide), as the server may frame otherwise than
  // the profile said.
  if ((f == CompFraming::LZO || f == CompFraming::Swap) && !content.empty()) {
    switch (content[0]) {
      case kCompNone:
        return content.subspan(1);
      case kCompSwap:
        // A lone swap byte has no packet behind it and leaves an empty one.
        return Unswap(content);
      case kCompLZO:
        return Decompress(Algo::LZO, content.subspan(1), scratch, limit);
      case kCompLZ4Swap:
        return Decompress(Algo::LZ4, Unswap(content), scratch, limit);
      default:
        break;
    }
  }
  return content;
}

}  // namespace ovpn
