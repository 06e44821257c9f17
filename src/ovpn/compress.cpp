#include "ovpn/compress.h"

namespace ovpn {

namespace {

constexpr uint8_t kCompNone = 0xFA;  // framing byte of an uncompressed packet
constexpr uint8_t kCompSwap = 0xFB;  // the last byte was moved to the front
constexpr uint8_t kCompLZO = 0x66;
constexpr uint8_t kCompV2 = 0x50;  // a v2 framing header follows: 0x50, then the algorithm (0: none)

}  // namespace

const base::Error& ErrCompressed() {
  static const base::Error e = base::Error::New("server sent a compressed packet");
  return e;
}
const base::Error& ErrLZOCompressed() {
  static const base::Error e = base::Error::New("server sent an LZO-compressed packet");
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

base::Result<std::span<uint8_t>> CompUnframe(CompFraming f, std::span<uint8_t> content) {
  if (f == CompFraming::V2 && !content.empty() && content[0] == kCompV2) {
    if (content.size() < 2 || content[1] != 0) return ErrCompressed();
    return content.subspan(2);
  }
  if ((f == CompFraming::LZO || f == CompFraming::Swap) && !content.empty()) {
    switch (content[0]) {
      case kCompLZO:
        return ErrLZOCompressed();
      case kCompNone:
        return content.subspan(1);
      case kCompSwap:
        // The last byte travels first: put it back. A lone swap byte has none
        // and leaves an empty packet.
        content[0] = content.back();
        return content.first(content.size() - 1);
      default:
        break;
    }
  }
  return content;
}

}  // namespace ovpn
