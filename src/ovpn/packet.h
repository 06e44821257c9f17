// The OpenVPN control packet: hard resets, the packets that carry TLS records
// and pure acknowledgements, as one decoded record and its wire layout, with
// within its wrapper (tls-auth) or plain.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "ovpn/protocol.h"
#include "ovpn/control_wrap.h"

namespace ovpn {

using SessionId = std::array<uint8_t, 8>;

struct ControlPacket {
  uint8_t op = 0;     // only the low 5 bits reach the wire
  uint8_t keyID = 0;  // only the low 3 bits reach the wire
  SessionId sessionID{};
  std::vector<uint32_t> acks;  // at most 255 are written (the count is one byte)
  SessionId remoteSession{};   // on the wire only when acks is not empty
  uint32_t msgID = 0;          // not on the wire for P_ACK_V1
  std::vector<uint8_t> payload;
  // What the wrapper carried (decoded packets only; encoding takes them from
  // the wrapper): the sender's packet id and time, for a replay check.
  uint32_t authPID = 0;
  uint32_t authTime = 0;

  // The datagram's length when encoded with this wrapper (or plain).
  size_t EncodedSize(const ControlWrap* wrap) const;
  // One complete datagram. With a wrapper each call takes the next packet id.
  std::vector<uint8_t> Encode(ControlWrap* wrap) const;
  // The same into a caller's buffer, without allocating: the bytes written,
  // or 0 (and no packet id taken) when out is shorter than encodedSize.
  size_t EncodeInto(std::span<uint8_t> out, ControlWrap* wrap) const;
};

// Reads one datagram. The packet owns its acks and payload, so the caller may
// reuse the buffer at once. A wrapper must accept it (tls-auth: ErrHMACMismatch).
base::Result<ControlPacket> DecodeControl(std::span<const uint8_t> datagram, const ControlWrap* wrap);

}  // namespace ovpn
