// A packet device: the tunnel side of a userspace stack, between it and the
// VPN protocol that carries its packets.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace base {

using Packet = std::vector<uint8_t>;

// IP packets the stack sends out, packets it receives.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  virtual size_t BatchSize() const = 0;
  // Waits for at least one outgoing packet and moves up to `max` of them
  // into `out`; fails once the device is closed.
  virtual boost::asio::awaitable<base::Result<size_t>> Read(std::vector<Packet>& out, size_t max) = 0;
  // Hands packets received from the tunnel to the stack.
  virtual void Write(std::span<const Packet> packets) = 0;
  virtual void Write(const uint8_t* data, size_t len) = 0;
  // Ends the stack and every connection through it. Idempotent.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

}  // namespace base
