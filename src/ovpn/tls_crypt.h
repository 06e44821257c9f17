// tls-crypt: every control packet encrypted and authenticated with the
// profile's static key (HMAC-SHA256 over the header and the plaintext,
// AES-256-CTR with the tag as IV), so that nobody without the key sees the
// TLS handshake or can start one with the server.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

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
  // tls-crypt-v2's client: `key` is the client key Kc, `wrapped` the
  // server's wrapping of it (WKc), sent along with the hard reset. The
  // reset's packet id announces early negotiation (0x0F000000): the server
  // may then ask for the wrapped key again with our first message.
  TlsCrypt(const StaticKey& key, std::vector<uint8_t> wrapped, uint32_t netTime);
  ~TlsCrypt() override;
  TlsCrypt(const TlsCrypt&) = delete;
  TlsCrypt& operator=(const TlsCrypt&) = delete;

  size_t Overhead() const override { return kIdBlock + kTag; }
  void Seal(std::span<uint8_t> packet) override;
  base::Result<Opened> Open(std::span<const uint8_t> packet) const override;
  uint8_t HardResetOpcode() const override {
    return wrapped_.empty() ? P_CONTROL_HARD_RESET_CLIENT_V2 : P_CONTROL_HARD_RESET_CLIENT_V3;
  }
  size_t Trailer(uint8_t op) const override {
    return op == P_CONTROL_HARD_RESET_CLIENT_V3 || op == P_CONTROL_WKC_V1 ? wrapped_.size() : 0;
  }
  void WriteTrailer(std::span<uint8_t> out) const override;

 private:
  // Cipher key, then HMAC key, each direction.
  std::array<uint8_t, 32> sendCipher_{}, sendMac_{}, recvCipher_{}, recvMac_{};
  uint32_t pid_ = 0;  // last packet id sent; the first packet carries 1
  uint32_t netTime_ = 0;
  std::vector<uint8_t> wrapped_;  // WKc (tls-crypt-v2), else empty
};

}  // namespace ovpn
