// The Noise IKpsk2 handshake of WireGuard: the initiation and response
// messages, their MACs, and the transport keys they yield.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/replay_window.h"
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

// A key's counters end here: a sender stops, a receiver refuses beyond.
inline constexpr uint64_t kRejectAfterMessages = 1ULL << 60;

// Received transport counters: the shared sliding window, and nothing
// beyond the key's last counter.
class ReplayWindow {
 public:
  bool Accept(uint64_t counter) { return counter < kRejectAfterMessages && window_.Accept(counter); }

 private:
  base::ReplayWindow<2048> window_;
};
using base::LoadLE32;
using base::LoadLE64;
using base::StoreLE32;
using base::StoreLE64;

}  // namespace wireguard
