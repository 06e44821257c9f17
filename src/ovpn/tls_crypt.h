// tls-crypt: every control packet encrypted and authenticated with the
// profile's static key (HMAC-SHA256 over the header and the plaintext,
// AES-256-CTR with the tag as IV), so that nobody without the key sees the
// TLS handshake or can start one with the server.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "ovpn/config.h"
#include "ovpn/control_wrap.h"

namespace ovpn {

class TlsCrypt final : public ControlWrap {
 public:
  // Packet id and time, then the tag.
  static constexpr size_t kIdBlock = 8;
  static constexpr size_t kTag = 32;

  // The client's side (it encrypts with the key's second half, as servers
  // expect), or the server's, for tests.
  TlsCrypt(const StaticKey& key, uint32_t netTime, bool server = false);
  ~TlsCrypt() override;
  TlsCrypt(const TlsCrypt&) = delete;
  TlsCrypt& operator=(const TlsCrypt&) = delete;

  size_t Overhead() const override { return kIdBlock + kTag; }
  void Seal(std::span<uint8_t> packet) override;
  base::Result<Opened> Open(std::span<const uint8_t> packet) const override;

 private:
  // Cipher key, then HMAC key, each direction.
  std::array<uint8_t, 32> sendCipher_{}, sendMac_{}, recvCipher_{}, recvMac_{};
  uint32_t pid_ = 0;  // last packet id sent; the first packet carries 1
  uint32_t netTime_ = 0;
};

}  // namespace ovpn
