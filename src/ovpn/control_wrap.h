// How control packets are protected on the wire. A wrapper's bytes sit
// between a packet's 9-byte header (opcode and key id, session id) and its
// body (acknowledgements, message id, payload). tls-auth (tls_auth.h) adds
// an HMAC, a packet id and a time; tls-crypt (tls_crypt.h) a packet id, a
// time and a tag, and encrypts the body; a profile without a static key
// sends packets plain (no wrapper at all).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "ovpn/protocol.h"

namespace ovpn {

struct Config;

class ControlWrap {
 public:
  // The header every control packet starts with.
  static constexpr size_t kHeader = 9;

  // The wrapper the profile asks for (nullptr: plain), with `netTime` (Unix
  // seconds) as the session's start.
  static base::Result<std::shared_ptr<ControlWrap>> Create(const Config& cfg, uint32_t netTime);
  virtual ~ControlWrap() = default;
  // Bytes the wrapper puts between header and body.
  virtual size_t Overhead() const = 0;
  // Fills the wrapper's bytes of `packet` (header, Overhead() bytes, body)
  // under the next packet id; may transform the body in place.
  virtual void Seal(std::span<uint8_t> packet) = 0;
  // A received packet checked: its body as the sender wrote it, and the
  // sender's packet id and time for the replay check.
  struct Opened {
    std::span<const uint8_t> body;  // into the packet, or into `plain`
    uint32_t pid = 0;
    uint32_t time = 0;
    std::vector<uint8_t> plain;  // the body decrypted, when the wrapper encrypts
  };
  virtual base::Result<Opened> Open(std::span<const uint8_t> packet) const = 0;

  // tls-crypt-v2: the client's hard reset is P_CONTROL_HARD_RESET_CLIENT_V3,
  // and it (and P_CONTROL_WKC_V1) carry the wrapped client key after the
  // sealed packet. Other wrappers add nothing.
  virtual uint8_t HardResetOpcode() const { return P_CONTROL_HARD_RESET_CLIENT_V2; }
  virtual size_t Trailer(uint8_t op) const { return 0; }
  virtual void WriteTrailer(std::span<uint8_t> out) const {}
};


}  // namespace ovpn
