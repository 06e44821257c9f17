// Which counters of one receive key have arrived: a sliding window over the
// last `Bits` counters, so that a packet captured on the path and sent again
// is refused while packets reordered at high rates still get through.
// WireGuard's transport counters and OpenVPN's data packet ids both use it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace base {

template <uint64_t Bits>
class ReplayWindow {
  static_assert(Bits % 64 == 0 && Bits > 64);

 public:
  // Counters this far below the highest one seen are refused as too old. One
  // word of the ring is the one being filled, so the window is one word
  // narrower than the ring.
  static constexpr uint64_t kWidth = Bits - 64;

  // True when `c` has not been seen and is not too old. Changes nothing, so
  // a packet can be checked before it is authenticated.
  bool Check(uint64_t c) const {
    if (c >= top_) return true;
    if (top_ - c > kWidth) return false;
    return (bits_[(c / 64) % kWords] & (uint64_t{1} << (c % 64))) == 0;
  }
  // Records `c`; call only for an authenticated packet.
  void Record(uint64_t c) {
    if (c >= top_) {
      // The window moves up: words between the old highest counter's word
      // and the new one's held counters now below it; empty them for reuse.
      if (top_ > 0) {
        const uint64_t from = (top_ - 1) / 64, to = c / 64;
        const uint64_t steps = std::min<uint64_t>(to - from, kWords);
        for (uint64_t i = 1; i <= steps; i++) bits_[(from + i) % kWords] = 0;
      }
      top_ = c + 1;
    }
    bits_[(c / 64) % kWords] |= uint64_t{1} << (c % 64);
  }
  // Both at once, for a packet already authenticated.
  bool Accept(uint64_t c) {
    if (!Check(c)) return false;
    Record(c);
    return true;
  }

 private:
  static constexpr uint64_t kWords = Bits / 64;
  uint64_t top_ = 0;  // highest counter recorded + 1; 0 before the first
  std::array<uint64_t, kWords> bits_{};
};

}  // namespace base
