// OpenVPN over a byte stream (TCP): every packet, control or data, goes
// behind a 16-bit big-endian length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"

namespace ovpn {

// The largest packet a 16-bit length can frame.
inline constexpr size_t kMaxStreamPacket = 0xFFFF;

// Cuts the bytes a stream delivers back into packets, however the stream
// splits them.
class StreamDeframer {
 public:
  // Each whole packet goes to `deliver` (valid during the call only). A
  // length of 0 frames no packet: the stream is out of step (or not an
  // OpenVPN server's) and delivers nothing more.
  base::Error Feed(const uint8_t* data, size_t n, const std::function<void(const uint8_t*, size_t)>& deliver);
  // Bytes of a packet not yet whole.
  size_t Pending() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
  bool broken_ = false;
};

}  // namespace ovpn
