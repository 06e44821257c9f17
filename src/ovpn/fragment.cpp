#include "ovpn/fragment.h"

#include <algorithm>
#include <cstring>

namespace ovpn {

namespace {

// The last fragment tells the peer the size of the others, in units of 4
// bytes, in 14 bits from bit 15: its reassembly places fragment i at i times
// that size, so all but the last must be exactly that long.
constexpr uint32_t kFragSizeShift = 15;
constexpr size_t kMaxFragBody = 0x3FFF * 4;
}  // namespace

size_t FragmentBody(int64_t fragment) {
  return std::min<size_t>(size_t(fragment - kFragOverhead), kMaxFragBody) & ~size_t{3};
}

uint32_t FragmentHeader(uint32_t seq, size_t index, size_t count, size_t body) {
  const bool last = index + 1 == count;
  uint32_t h = (last ? kFragLast : kFragNotLast) | seq << 2 | uint32_t(index) << 10;
  if (last) h |= uint32_t(body / 4) << kFragSizeShift;
  return h;
}

void Reassembly::restart(Slot& b, uint8_t seq, std::chrono::steady_clock::time_point now) {
  b.used = true;
  b.seq = seq;
  b.lastID = -1;
  b.have = 0;
  b.bytes.clear();
  b.started = now;
}

std::optional<std::span<uint8_t>> Reassembly::Add(uint8_t seq, uint8_t fragID, bool last,
                                                  std::span<const uint8_t> body) {
  const auto now = clock_();
  fragID &= 0x1F;
  for (auto& b : slots_)
    if (b.used && now - b.started > kTimeout) b.used = false;
  // Sequence ids grow by one per fragmented packet and wrap at 256. A newer
  // id (up to half the space ahead) moves the window and drops the buffers
  // it leaves behind, so that a wrapped id never meets old pieces; an id
  // that far behind the newest is stale.
  if (newestSeq_) {
    const uint8_t ahead = uint8_t(seq - *newestSeq_);
    if (ahead >= 128 && uint8_t(*newestSeq_ - seq) >= kSlots) {
      dropped_++;
      return std::nullopt;
    }
    if (ahead > 0 && ahead < 128) {
      newestSeq_ = seq;
      for (auto& b : slots_)
        if (b.used && uint8_t(seq - b.seq) >= kSlots) b.used = false;
    }
  } else {
    newestSeq_ = seq;
  }
  if (body.empty()) return std::nullopt;  // counts as not received

  // Live sequence ids lie within kSlots of each other, so each has a slot of its own.
  Slot& b = slots_[seq % kSlots];
  if (!b.used || b.seq != seq) restart(b, seq, now);
  const uint32_t bit = uint32_t{1} << fragID;
  // A second body for an id, or a second last fragment, belongs to another
  // packet under the same sequence id: start again from this piece.
  if ((b.have & bit) != 0 || (last && b.lastID >= 0 && b.lastID != fragID)) restart(b, seq, now);
  if (b.bytes.size() + body.size() > kMaxBytes) {
    b.used = false;
    dropped_++;
    return std::nullopt;
  }
  // Grow towards the bound, never past it.
  const size_t size = b.bytes.size() + body.size();
  if (b.bytes.capacity() < size) b.bytes.reserve(std::min(kMaxBytes, std::max(size, 2 * b.bytes.capacity())));
  b.off[fragID] = uint32_t(b.bytes.size());
  b.len[fragID] = uint32_t(body.size());
  b.bytes.insert(b.bytes.end(), body.begin(), body.end());
  b.have |= bit;
  if (last) b.lastID = fragID;
  if (b.lastID < 0) return std::nullopt;
  const uint32_t need = b.lastID == 31 ? UINT32_MAX : (uint32_t{1} << (b.lastID + 1)) - 1;
  if ((b.have & need) != need) return std::nullopt;

  b.used = false;
  size_t total = 0;
  bool inOrder = true;
  for (int i = 0; i <= b.lastID; i++) {
    inOrder = inOrder && b.off[i] == total;
    total += b.len[i];
  }
  // Pieces that came in order already lie joined; the buffer keeps them
  // until it is next reused, that is until a later call.
  if (inOrder) return std::span<uint8_t>(b.bytes.data(), total);
  if (joined_.capacity() < total) joined_.reserve(kMaxBytes);
  joined_.resize(total);
  for (int i = 0, at = 0; i <= b.lastID; at += b.len[i], i++)
    std::memcpy(joined_.data() + at, b.bytes.data() + b.off[i], b.len[i]);
  return std::span<uint8_t>(joined_.data(), total);
}

}  // namespace ovpn
