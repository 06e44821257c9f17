// Datagrams into a CBC+HMAC data channel: the first byte picks the cipher
// (bits 0-1), the digest (bits 2-3) and the header (bit 4: P_DATA_V2). The
// rest is records [kind][length: 2 bytes][bytes]:
//   0: a datagram as received, opened in place and from a copy alike
//   1: a framed packet the peer seals: it must open to the same bytes, once
//   2: the same with the byte at bytes[0] (past the header) flipped: it must fail
#include <cstdint>
#include <cstring>
#include <vector>

#include "ovpn/data.h"

using namespace ovpn;

namespace {

KeySlots Slots(bool server) {
  KeySlots s;
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 64; j++) s[i][j] = static_cast<uint8_t>(i * 64 + j * 11 + 5);
  if (server) return {s[2], s[3], s[0], s[1]};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kCiphers[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC", "AES-256-CBC"};
  static const char* kDigests[] = {"SHA1", "SHA256", "SHA512", "SHA1"};
  const char* cipher = kCiphers[data[0] & 3];
  const char* digest = kDigests[(data[0] >> 2) & 3];
  const int64_t peerID = (data[0] & 16) ? 9 : -1;
  auto us = DataChannel::Create(cipher, 0, peerID, false, 0, Slots(false), digest);
  auto peer = DataChannel::Create(cipher, 0, peerID, false, 0, Slots(true), digest);
  if (!us || !peer) __builtin_trap();
  std::vector<uint8_t> sealed(70000), out(70000);
  size_t i = 1;
  while (i + 3 <= size) {
    const uint8_t kind = data[i] % 3;
    size_t len = size_t(data[i + 1]) << 8 | data[i + 2];
    i += 3;
    len = std::min(len, size - i);
    std::vector<uint8_t> bytes(data + i, data + i + len);
    i += len;
    if (kind == 0) {
      auto copy = bytes;
      auto a = us->Open(std::span<const uint8_t>(bytes), std::span(out));
      auto b = us->Open(std::span<uint8_t>(copy));
      // The first may have taken the packet id: the second is then a replay.
      if (a.ok() && a->has_value() && b.ok() && b->has_value()) __builtin_trap();
      if (a.ok() != b.ok()) __builtin_trap();
      continue;
    }
    auto n = peer->Seal(std::span<const uint8_t>(bytes), sealed);
    if (!n) __builtin_trap();
    std::vector<uint8_t> d(sealed.begin(), sealed.begin() + long(*n));
    const size_t h = peerID < 0 ? 1 : 4;
    if (kind == 2) {
      if (bytes.empty()) continue;
      d[h + bytes[0] % (d.size() - h)] ^= 0x01;
      if (us->Open(std::span<uint8_t>(d)).ok()) __builtin_trap();
      continue;
    }
    auto opened = us->Open(std::span<uint8_t>(d));
    if (!opened || !*opened || (*opened)->size() != bytes.size() ||
        (!bytes.empty() && std::memcmp((*opened)->data(), bytes.data(), bytes.size()) != 0))
      __builtin_trap();
  }
  return 0;
}
