// The server's TLS plaintext into ParseServerKeyMessage, whole and cut short:
// a prefix is incomplete until the message is, and then reads the same.
#include <cstring>

#include "ovpn/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto whole = ovpn::ParseServerKeyMessage(in);
  size_t need = 71;
  if (!whole.ok()) {
    if (size < 71) __builtin_trap();
  } else if (whole->source) {
    const auto& r = *whole;
    const size_t len = size_t{data[69]} << 8 | data[70];
    need = 71 + len;
    if (r.consumed != need || need > size) __builtin_trap();
    if (r.options.size() > len || (!r.options.empty() && r.options.back() == '\0')) __builtin_trap();
    if (std::memcmp(r.options.data(), data + 71, r.options.size()) != 0) __builtin_trap();
    if (std::memcmp(r.source->random1.data(), data + 5, 32) != 0) __builtin_trap();
    if (std::memcmp(r.source->random2.data(), data + 37, 32) != 0) __builtin_trap();
    for (uint8_t b : r.source->preMaster)
      if (b != 0) __builtin_trap();
  } else if (whole->consumed != 0) {
    __builtin_trap();
  }

  for (size_t n : {size_t{0}, size_t{70}, size_t{71}, need - 1, need}) {
    if (n > size) continue;
    auto part = ovpn::ParseServerKeyMessage(in.first(n));
    const bool incomplete = part.ok() && !part->source && part->consumed == 0;
    if (n < 71 && !incomplete) __builtin_trap();
    if (n >= 71 && part.ok() != whole.ok()) __builtin_trap();
    if (!whole.ok() || n < 71) continue;
    if (whole->source && n < need && !incomplete) __builtin_trap();
    if (whole->source && n >= need && (!part->source || part->consumed != need || part->options != whole->options))
      __builtin_trap();
  }
  return 0;
}
