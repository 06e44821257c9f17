// OpenVPN's fragmentation: a packet longer than the profile's "fragment"
// setting leaves in pieces, each behind a 4-byte header (kind, sequence id,
// fragment id, and on the last the size of the others), and pieces that
// arrive are put back together. Both ends must be configured alike.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace ovpn {

// The fragment header's kinds.
enum : uint32_t { kFragWhole = 0, kFragNotLast = 1, kFragLast = 2, kFragTest = 3 };
// Fragments of one packet at most (the fragment id has 5 bits).
inline constexpr size_t kMaxFragments = 32;

// What a datagram of the fragment setting holds besides a fragment body (an
// AEAD cipher's header, packet id and tag, the fragment header, and what
// OpenVPN reserves for the IP and UDP headers).
inline constexpr int64_t kFragOverhead = 68;

// The body of every fragment but the last for a "fragment" setting: what
// is left after the header, packet id, tag and fragment header, in whole
// units of 4 bytes, as the last fragment's header can only tell such sizes.
size_t FragmentBody(int64_t fragment);
// The header of fragment `index` of `count` of sequence id `seq`.
uint32_t FragmentHeader(uint32_t seq, size_t index, size_t count, size_t body);

// Puts fragments back together: a few packets at once, each bounded in
// size and time, so a server cannot grow it without limit.
class Reassembly {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Packets being reassembled at once: a fragment this many sequence ids
  // behind the newest is stale.
  static constexpr size_t kSlots = 16;
  // The largest reassembled content: an IP packet and the comp-lzo byte.
  static constexpr size_t kMaxBytes = 65536;
  static constexpr auto kTimeout = std::chrono::seconds(10);

  // Collects one fragment; the whole content once its last missing piece
  // arrives. The result lives here until the next call.
  std::optional<std::span<uint8_t>> Add(uint8_t seq, uint8_t fragID, bool last, std::span<const uint8_t> body);
  // Fragments dropped as stale or over the bound.
  uint64_t Dropped() const { return dropped_; }
  void SetClock(Clock c) { clock_ = std::move(c); }

 private:
  struct Slot {
    bool used = false;
    uint8_t seq = 0;
    int lastID = -1;
    uint32_t have = 0;  // one bit per fragment id with a body
    std::array<uint32_t, kMaxFragments> off{}, len{};
    std::vector<uint8_t> bytes;  // bodies in arrival order; keeps its capacity
    std::chrono::steady_clock::time_point started;
  };
  void restart(Slot& b, uint8_t seq, std::chrono::steady_clock::time_point now);

  std::array<Slot, kSlots> slots_;
  std::optional<uint8_t> newestSeq_;
  std::vector<uint8_t> joined_;
  uint64_t dropped_ = 0;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace ovpn
