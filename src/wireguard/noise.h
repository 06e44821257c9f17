// The Noise IKpsk2 handshake of WireGuard: the initiation and response
// messages, their MACs, and the transport keys they yield.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "wireguard/crypto.h"

namespace wireguard {

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeader = 16;
inline constexpr uint8_t kTypeInitiation = 1, kTypeResponse = 2, kTypeCookieReply = 3, kTypeTransport = 4;

struct Identity {
  Key privateKey{};
  Key publicKey{};
  Key mac1Key{};    // for checking mac1 of messages sent to us
  Key cookieKey{};  // for sealing cookie replies we send
  static Identity From(const Key& privateKey);
};

// What a peer's public key yields for messages we send to it.
struct PeerKeys {
  Key publicKey{};
  Key presharedKey{};
  Key mac1Key{};
  Key cookieKey{};  // for opening cookie replies it sends
  static PeerKeys From(const Key& publicKey, const Key& presharedKey);
};

struct TransportKeys {
  Key send{};
  Key recv{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
};

// TAI64N of now: 12 bytes, big-endian, nanoseconds rounded down to a
// multiple of 2^24.
inline constexpr uint32_t kTimestampWhitener = (1u << 24) - 1;
std::array<uint8_t, 12> Tai64nNow();

// The initiator's state between its initiation and the response.
struct InitiatorState {
  Key chaining{};
  Key hash{};
  Key ephemeralPrivate{};
  uint32_t localIndex = 0;
  void Wipe();
};

// Builds an initiation with mac1 (mac2 zero: see AddMac2); nothing for a
// peer whose public key is of low order.
std::optional<std::array<uint8_t, kInitiationSize>> CreateInitiation(const Identity& self, const PeerKeys& peer, uint32_t localIndex,
                                                      const std::array<uint8_t, 12>& timestamp, InitiatorState& st);
// Checks a response to `st` and derives the transport keys.
std::optional<TransportKeys> ConsumeResponse(const Identity& self, const PeerKeys& peer, const InitiatorState& st,
                                             Bytes msg);

// What the responder learns from a valid initiation.
struct ResponderState {
  Key chaining{};
  Key hash{};
  Key remoteStatic{};
  Key remoteEphemeral{};
  uint32_t remoteIndex = 0;
  std::array<uint8_t, 12> timestamp{};
};
// Decrypts an initiation addressed to `self` (mac1 already checked).
std::optional<ResponderState> ConsumeInitiation(const Identity& self, Bytes msg);
std::array<uint8_t, kResponseSize> CreateResponse(const ResponderState& in, const PeerKeys& peer, uint32_t localIndex,
                                                  TransportKeys& keys);

// mac1 over everything before it, keyed for the receiver.
bool CheckMac1(const Key& mac1Key, Bytes msg);
// mac2 keyed by a cookie, over everything before it.
void AddMac2(std::span<uint8_t> msg, const std::array<uint8_t, 16>& cookie);
bool CheckMac2(std::span<const uint8_t> msg, const std::array<uint8_t, 16>& cookie);

// Cookie replies: the receiver of a handshake message under load seals a
// cookie for the sender, bound to the mac1 of that message.
std::array<uint8_t, kCookieReplySize> CreateCookieReply(const Key& cookieKey, uint32_t receiverIndex,
                                                        const std::array<uint8_t, 16>& cookie, Bytes mac1);
std::optional<std::array<uint8_t, 16>> ConsumeCookieReply(const Key& cookieKey, Bytes msg, Bytes mac1);

// A sliding window over received transport counters (2048 wide).
class ReplayWindow {
 public:
  // True when `counter` is new and inside the window; records it.
  bool Accept(uint64_t counter);

 private:
  static constexpr uint64_t kBits = 2048;
  uint64_t top_ = 0;  // highest counter seen + 1
  std::array<uint64_t, kBits / 64> bits_{};
};

inline uint32_t LoadLE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t LoadLE64(const uint8_t* p) { return LoadLE32(p) | (uint64_t(LoadLE32(p + 4)) << 32); }
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, static_cast<uint32_t>(v));
  StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace wireguard
