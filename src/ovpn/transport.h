// How an OpenVPN session's packets reach the server: UDP datagrams
// (udp_transport.h) or a TCP stream (tcp_transport.h). The session sees packets, whatever carries them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace ovpn {

class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  // Every packet received, valid during the call only.
  using Receiver = std::function<void(const uint8_t* data, size_t n)>;
  // The system reports the server unreachable (on UDP, an ICMP error that
  // anyone on the path can forge); the transport goes on delivering.
  using Unreachable = std::function<void(base::Error)>;
  // The transport failed and delivers nothing more.
  using Failure = std::function<void(base::Error)>;

  virtual ~Transport() = default;
  // Starts delivering. Neither callback runs after Close; both are
  // released once the reader's pending wait ends, a turn of the loop later.
  virtual void Start(Receiver receive, Unreachable unreachable, Failure failed) = 0;
  // Room for a packet of at most `n` bytes, sent with those staged before
  // it once Flush is called (or when the run is full); Commit tells its
  // length. nullptr when it must go alone through Send.
  virtual uint8_t* Stage(size_t n) = 0;
  virtual void Commit(size_t written) = 0;
  virtual void Flush() = 0;
  // One packet, after what is staged and what waits.
  virtual void Send(const uint8_t* data, size_t n) = 0;
  // Forgets what is staged and what waits to leave.
  virtual void DropPending() = 0;
  // Packets wait for room; a writer that can wait should (WaitWritable).
  virtual bool Backlogged() const = 0;
  virtual boost::asio::awaitable<void> WaitWritable() = 0;
  // Nothing is sent or delivered after this.
  virtual void Close() = 0;

  // Bytes that left, and when the last did.
  virtual uint64_t BytesSent() const = 0;
  virtual Clock::time_point LastSent() const = 0;
  virtual uint16_t LocalPort() const = 0;
  // A stream carries whole packets: no fragmentation on top.
  virtual bool Stream() const { return false; }
  // The server's address as "host:port".
  virtual const std::string& Peer() const = 0;
};

}  // namespace ovpn
