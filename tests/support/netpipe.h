// Two userspace stacks wired back to back through memory, with optional
// delay, loss and reordering, and an echo server for stacks.
#pragma once

#include <functional>
#include <map>
#include <random>

#include "netstack/netstack.h"
#include "testutil.h"

namespace testutil {

struct Wire {
  std::chrono::milliseconds delay{0};
  double loss = 0;     // fraction of packets dropped
  double reorder = 0;  // fraction of packets held back a little
  // A bottleneck before the delay: packets leave at `rate` bytes per second
  // from a queue of at most `queue` bytes; what does not fit is dropped and
  // counted in `*dropped`. Rate 0: none.
  double rate = 0;
  size_t queue = 0;
  std::shared_ptr<uint64_t> dropped;
  std::function<void(const netstack::Packet&)> tap;  // sees every packet sent
  std::function<bool(const netstack::Packet&)> drop;  // true: this one is lost
  // Set: the most any packet came after its time, from a loop too busy to
  // keep the wire's timing (a loaded machine, a sanitizer's build).
  std::shared_ptr<base::Clock::duration> late;
};

// Moves packets from `from`'s device into `to` until either side closes.
asio::awaitable<void> Carry(std::shared_ptr<netstack::PacketDevice> from, std::shared_ptr<netstack::PacketDevice> to,
                            Wire wire);

// Both directions.
inline void Connect(asio::any_io_executor ex, std::shared_ptr<netstack::PacketDevice> a,
                    std::shared_ptr<netstack::PacketDevice> b, Wire wire = {}) {
  base::Spawn(ex, Carry(a, b, wire));
  base::Spawn(ex, Carry(b, a, wire));
}

// Echoes every connection accepted on the listener, half-closing back.
asio::awaitable<void> EchoAccept(std::shared_ptr<netstack::TcpListener> l);

// Writes `data` and reads back as much; returns what came back.
asio::awaitable<std::string> EchoRoundTrip(base::Stream& s, const std::string& data);

std::string RandomBytes(size_t n, unsigned seed = 1);

}  // namespace testutil
