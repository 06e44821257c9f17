// tls-auth: an HMAC over every control packet, keyed by direction from the
// profile's 256-byte static key, with a packet id and the session's start
// time carried beside it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "ovpn/config.h"
#include "ovpn/control_wrap.h"

namespace ovpn {

// A control packet whose HMAC does not verify.
const base::Error& ErrHMACMismatch();

struct TlsAuth final : ControlWrap {
  static constexpr size_t kMaxSize = 64;
  // Packet id and time after the HMAC.
  static constexpr size_t kAuthBlock = 8;

  const EVP_MD* hash = nullptr;  // SHA-1, SHA-256 or SHA-512
  size_t size = 0;               // digest length: of both keys and of the HMAC on the wire
  // Copies of the key slots, so the state does not depend on the profile's
  // lifetime; only the first `size` bytes are used.
  std::array<uint8_t, kMaxSize> sendKey{};
  std::array<uint8_t, kMaxSize> recvKey{};
  uint32_t pid = 0;      // last packet id sent; the first packet carries 1
  uint32_t netTime = 0;  // session start, Unix seconds, sent in every packet

  TlsAuth() = default;
  TlsAuth(const TlsAuth&) = default;
  TlsAuth& operator=(const TlsAuth&) = default;
  ~TlsAuth() override;

  // The tls-auth state of a session, or nothing when the profile has no
  // tls-auth key. keyDir 0 and 1 pick opposite slots; any other value uses
  // one key both ways.
  static base::Result<std::optional<TlsAuth>> Create(const std::optional<StaticKey>& key, int64_t keyDir,
                                                     std::string_view digest, uint32_t netTime);

  size_t Overhead() const override { return size + kAuthBlock; }
  void Seal(std::span<uint8_t> packet) override;
  base::Result<Opened> Open(std::span<const uint8_t> packet) const override;

  std::span<const uint8_t> SendKeyBytes() const { return {sendKey.data(), size}; }
  std::span<const uint8_t> RecvKeyBytes() const { return {recvKey.data(), size}; }

  // HMAC of the parts, in order, with the given key and this state's hash.
  std::vector<uint8_t> Mac(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts) const;
  // The same into out, which has room for `size` bytes.
  void MacInto(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
               uint8_t* out) const;
};

}  // namespace ovpn
