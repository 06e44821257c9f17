// Compression framing, and decompression of what a server compressed. This
// client never compresses (OpenVPN 2.6 calls that asymmetric compression):
// it frames its packets as the server expects. It does take LZO and LZ4
// from the server: a server that compresses sends every compressible packet
// (text) that way, and dropping them stalls such traffic.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ovpn {

// What the profile asks for, or what the server pushes.
enum class CompFraming : uint8_t {
  None,  // the packet alone
  LZO,   // comp-lzo and "compress lzo": 0xFA in front, or 0x66 and LZO data
  Swap,  // "compress", "compress stub" and lz4: 0xFB, or 0x69 and LZ4 data; the first byte moved to the end
  V2,    // "compress stub-v2" and lz4-v2: unchanged, or 0x50 0x01 and LZ4 data (0x50 0x00 in front of a
         // packet that starts with 0x50)
};

// The largest packet a server's compressed packet may ever yield: the
// largest IP packet, as reassembly bounds an uncompressed one. A session
// bounds it further by the tunnel's MTU.
inline constexpr size_t kMaxDecompressed = 65535;

// Per-packet errors: shared values, so a flood of bad packets allocates nothing.
const base::Error& ErrCompressed();   // "server sent a packet compressed with an unknown algorithm"
const base::Error& ErrDecompress();   // "server sent a corrupt compressed packet, or one larger than the tunnel's MTU"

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

// The packet inside a received content: the content itself, rearranged in
// place, or, for a compressed one, its decompression into `scratch` (grown
// to `limit` bytes the first time, then reused). An error for an unknown
// algorithm, or a packet that is corrupt or decompresses past `limit` (at
// most kMaxDecompressed).
base::Result<std::span<uint8_t>> CompUnframe(CompFraming f, std::span<uint8_t> content,
                                             std::vector<uint8_t>& scratch, size_t limit = kMaxDecompressed);

}  // namespace ovpn
