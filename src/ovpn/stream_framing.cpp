#include "ovpn/stream_framing.h"

#include <cstring>

namespace ovpn {

base::Error StreamDeframer::Feed(const uint8_t* data, size_t n,
                                 const std::function<void(const uint8_t*, size_t)>& deliver) {
  static const base::Error outOfStep = base::Error::New("tcp: a packet of length 0: the stream is out of step");
  if (broken_) return outOfStep;
  // Whole packets straight from the reader's buffer; only a packet split
  // across reads is copied.
  auto take = [&](const uint8_t* p, size_t len, size_t& used) -> bool {
    used = 0;
    while (len - used >= 2) {
      const size_t size = size_t(p[used]) << 8 | p[used + 1];
      if (size == 0) return false;
      if (len - used - 2 < size) break;
      deliver(p + used + 2, size);
      used += 2 + size;
    }
    return true;
  };
  if (!buf_.empty()) {
    // Complete the packet begun in an earlier read, then go on from the input.
    size_t need = 2;
    if (buf_.size() >= 2) need = 2 + (size_t(buf_[0]) << 8 | buf_[1]);
    while (n > 0 && buf_.size() < need) {
      const size_t k = std::min(n, need - buf_.size());
      buf_.insert(buf_.end(), data, data + k);
      data += k;
      n -= k;
      if (buf_.size() == 2) need = 2 + (size_t(buf_[0]) << 8 | buf_[1]);
      if (need == 2) {
        broken_ = true;
        buf_.clear();
        return outOfStep;
      }
    }
    if (buf_.size() < need) return {};
    deliver(buf_.data() + 2, need - 2);
    buf_.clear();
  }
  size_t used = 0;
  if (!take(data, n, used)) {
    broken_ = true;
    return outOfStep;
  }
  buf_.assign(data + used, data + n);
  return {};
}

}  // namespace ovpn
