// What the OpenVPN client's pieces share: the opcodes (first byte of every
// datagram: opcode in bits 7..3, key id in bits 2..0) and the four 64-byte
// key slots that the key exchange derives and the data channel keys from.
#pragma once

#include <array>
#include <cstdint>

namespace ovpn {

enum : uint8_t {
  P_CONTROL_SOFT_RESET_V1 = 3,
  P_CONTROL_V1 = 4,
  P_ACK_V1 = 5,
  P_DATA_V1 = 6,
  P_CONTROL_HARD_RESET_CLIENT_V2 = 7,
  P_CONTROL_HARD_RESET_SERVER_V2 = 8,
  P_DATA_V2 = 9,
  // tls-crypt-v2: the client's hard reset, and a control message, each
  // with the wrapped client key after it.
  P_CONTROL_HARD_RESET_CLIENT_V3 = 10,
  P_CONTROL_WKC_V1 = 11,
};

using KeySlot = std::array<uint8_t, 64>;
using KeySlots = std::array<KeySlot, 4>;

}  // namespace ovpn
