// The data channel's cipher: how one framed packet is sealed behind the
// data packet's header, and opened again. AES-GCM and ChaCha20-Poly1305
// (aead.cpp), AES-CBC with an HMAC (cbc.cpp); each cipher's wire layout
// (packet id, tag, IV, HMAC, padding) is its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "ovpn/framed.h"
#include "ovpn/protocol.h"

namespace ovpn {

class DataCipher {
 public:
  // "AES-128-GCM", "AES-256-GCM" or "CHACHA20-POLY1305" from key slots 0 (send key), 1 (send
  // IV), 2 (receive key) and 3 (receive IV); "AES-{128,192,256}-CBC" with the
  // HMAC digest `auth` from slots 0 and 2 (cipher keys), 1 and 3 (HMAC keys);
  // an error for another name.
  static base::Result<std::unique_ptr<DataCipher>> Create(std::string_view name, std::string_view auth,
                                                          const KeySlots& slots);
  virtual ~DataCipher() = default;
  // Bytes between the header and the framed packet.
  virtual size_t Overhead() const = 0;
  // Bytes after a framed packet of `framed` bytes (a block cipher's padding).
  virtual size_t Padding(size_t framed) const { return 0; }
  // Seals `f` under packet id `id` behind the `h`-byte header at the start
  // of `out`, which holds h + Overhead() + f.size() + Padding() bytes. The body may lie
  // where it belongs (out + h + Overhead() + f.prefixLen) or elsewhere.
  virtual bool Seal(uint8_t* out, size_t h, uint32_t id, const Framed& f) = 0;
  // The packet id of a received packet, where it can be read before it is
  // authenticated (so a replay costs no decryption).
  virtual std::optional<uint32_t> PeekID(const uint8_t* in, size_t n, size_t h) const = 0;
  // Authenticates and decrypts the `n`-byte packet at `in` into `out`
  // (`outCap` bytes, at least n - h - Overhead(); or exactly in + h +
  // Overhead()); the framed packet's length. A packet that fails is left as
  // it arrived.
  virtual std::optional<size_t> Open(const uint8_t* in, size_t n, size_t h, uint8_t* out, size_t outCap,
                                     uint32_t& id) = 0;
};


bool IsAeadCipher(std::string_view name);
// The ciphers IsAeadCipher knows, for messages.
inline constexpr std::string_view kAeadCiphers = "AES-256-GCM, AES-128-GCM, CHACHA20-POLY1305";
// AES-128-CBC, AES-192-CBC and AES-256-CBC: offered only when the profile names them.
bool IsCbcCipher(std::string_view name);
inline bool IsDataCipher(std::string_view name) { return IsAeadCipher(name) || IsCbcCipher(name); }
inline constexpr std::string_view kDataCiphers =
    "AES-256-GCM, AES-128-GCM, CHACHA20-POLY1305, AES-256-CBC, AES-192-CBC, AES-128-CBC";
// The HMAC digests ("auth") the CBC ciphers take.
inline constexpr std::string_view kCbcDigests = "SHA1, SHA256, SHA512";
base::Result<std::unique_ptr<DataCipher>> NewCbcHmac(std::string_view name, std::string_view auth,
                                                     const KeySlots& slots);

}  // namespace ovpn
