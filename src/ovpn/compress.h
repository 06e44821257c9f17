// Compression framing: how packets are marked for compression, which this
// client never applies. A server that compresses anyway is refused packet
// by packet; one that only frames is met with the same framing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ovpn {

// What the profile asks for, or what the server pushes.
enum class CompFraming : uint8_t {
  None,  // the packet alone
  LZO,   // comp-lzo and "compress lzo": a 0xFA byte in front
  Swap,  // "compress", "compress stub" and lz4: 0xFB in front, the first byte moved to the end
  V2,    // "compress stub-v2" and lz4-v2: unchanged, unless it starts with 0x50 (then 0x50 0x00 in front)
};

const base::Error& ErrLZOCompressed();  // "server sent an LZO-compressed packet"
const base::Error& ErrCompressed();     // "server sent a compressed packet"

// Bytes the framing puts in front of an IP packet sent whole (V2 puts none
// in front of an IP packet; one that starts with its marker byte, which no
// IP packet does, is framed from a copy).
inline size_t CompPrefix(CompFraming f) { return f == CompFraming::LZO || f == CompFraming::Swap ? 1 : 0; }

// One packet framed for sending: the framing byte to put in front (when
// `hasByte`) and the content after it, which is `ip` itself or, when the
// framing must rearrange it, a copy in `scratch`.
struct CompFramed {
  bool hasByte = false;
  uint8_t byte = 0;
  std::span<const uint8_t> content;
};
CompFramed CompFrame(CompFraming f, std::span<const uint8_t> ip, std::vector<uint8_t>& scratch);

// The packet inside a received content (rearranged in place), or an error
// for a compressed one.
base::Result<std::span<uint8_t>> CompUnframe(CompFraming f, std::span<uint8_t> content);

}  // namespace ovpn
