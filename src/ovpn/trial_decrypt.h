// A diagnostic for a session whose first data packet fails to open: which
// of 128 ways of reading the key block and the packet authenticate it with
// AES-256-GCM. It holds a copy of the key block, so it lives only until the
// first packet opens or has been tried, and wipes the copy when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace ovpn {

class TrialDecrypt {
 public:
  explicit TrialDecrypt(const std::array<uint8_t, 256>& keyBlock) : block_(keyBlock) {}
  TrialDecrypt(const TrialDecrypt&) = delete;
  TrialDecrypt& operator=(const TrialDecrypt&) = delete;
  ~TrialDecrypt();
  // "hits=[key0 iv0 ad1 nonce0 tag0 ...]" for the log.
  std::string Try(std::span<const uint8_t> packet) const;

 private:
  std::array<uint8_t, 256> block_;
};

// The same, for a key block of the caller's.
std::string DebugTry(const std::array<uint8_t, 256>& keyBlock, std::span<const uint8_t> packet);

}  // namespace ovpn
