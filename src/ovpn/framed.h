// A packet on its way into the data channel, described by its parts so that
// sealing can encrypt straight from the caller's IP packet: what framing
// puts in front (fragment header, compression byte) and a piece of the IP
// packet.
#pragma once

#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "ovpn/fragment.h"

namespace ovpn {

struct Framed {
  std::array<uint8_t, 5> prefix{};
  uint8_t prefixLen = 0;
  std::span<const uint8_t> body;

  size_t size() const { return prefixLen + body.size(); }
  std::vector<uint8_t> Bytes() const;
};

// The framed packets of one IP packet, in order: one, or up to 32 fragments.
// Made and copied once per packet sent, so only the entries in use are
// initialised and copied.
class FrameList {
 public:
  static constexpr size_t kMax = kMaxFragments;
  FrameList() {}
  FrameList(const FrameList& o) { *this = o; }
  FrameList& operator=(const FrameList& o) {
    n_ = o.n_;
    for (size_t i = 0; i < n_; i++) new (&items_[i]) Framed(o.items_[i]);
    return *this;
  }
  size_t size() const { return n_; }
  const Framed& operator[](size_t i) const { return items_[i]; }
  const Framed* begin() const { return items_; }
  const Framed* end() const { return items_ + n_; }
  Framed& Add() { return *new (&items_[n_++]) Framed(); }

 private:
  union {
    Framed items_[kMax];
  };
  size_t n_ = 0;
};

}  // namespace ovpn
