// What a VPN protocol sends through its UDP socket, below WireGuard and
// OpenVPN alike: runs of equal-sized datagrams staged in one buffer and sent
// in one call, and a backlog for when the socket is full.
//
// A datagram the system refuses (not merely "full") is lost, as on a link
// that drops it, with one log line per kind of failure. While datagrams wait
// for room, later ones queue behind them in order, and a writer that can
// wait should (WaitDrained) rather than pile up more: the stack then holds
// its packets, as behind a slow link. Bytes count when they leave the
// socket; what waits counts once it leaves, what is lost never.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/async.h"
#include "base/udp_socket.h"

namespace base {

class DatagramSender : public std::enable_shared_from_this<DatagramSender> {
 public:
  using udp = boost::asio::ip::udp;
  using error_code = boost::system::error_code;
  // A run leaves in one system call: at most this many bytes and datagrams
  // (the limits of segmentation offload).
  static constexpr size_t kRunBytes = 65000;
  static constexpr size_t kRunDatagrams = 64;

  struct Options {
    // Bytes that may wait for room; beyond it datagrams are lost, as on a
    // full link.
    size_t maxBacklog = std::numeric_limits<size_t>::max();
    // Lines about refused datagrams ("failed to send to <name><addr>: ...").
    std::function<void(const std::string&)> log;
    std::string destinationName;
    // Every datagram the system refused, with its reason.
    std::function<void(const boost::system::error_code&)> refused;
  };
  struct Counters {
    uint64_t bytesSent = 0;
    uint64_t bytesLost = 0;  // refused by the system, or over the backlog's bound
    uint64_t waits = 0;      // times the socket was full and datagrams waited
    std::chrono::steady_clock::time_point lastSent{};
  };

  static std::shared_ptr<DatagramSender> Create(asio::any_io_executor ex, Options opts);
  DatagramSender(asio::any_io_executor ex, Options opts);

  UdpSocket& Socket() { return sock_; }

  // Room for a datagram of at most `n` bytes at the end of the current run
  // to `to` (sending the run first when it cannot take it); Commit tells how
  // many bytes were written there. A datagram longer than kRunBytes is not
  // staged: nullptr, send it with Send.
  uint8_t* Stage(size_t n, const udp::endpoint& to);
  void Commit(size_t written);
  // Sends the staged run.
  void Flush();
  // Sends `len` bytes of `segment`-byte datagrams (the last may be shorter)
  // after what is staged and what waits. `quiet`: a refusal is not told
  // (answers to strangers, whose addresses anyone can forge).
  void Send(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to, bool quiet = false);

  bool Backlogged() const { return !waiting_.empty(); }
  // Returns once nothing waits, or the sender is closed.
  asio::awaitable<void> WaitDrained();
  // Forgets what is staged and what waits (a session that leaves sends its
  // last word ahead of them).
  void DropPending();
  // Closes the socket; nothing more leaves, and waiters return.
  void Close();
  bool Closed() const { return closed_; }
  const Counters& Count() const { return count_; }

 private:
  struct Waiting {
    udp::endpoint to;
    size_t segment;
    std::vector<uint8_t> bytes;
    bool quiet;
  };
  void sent(size_t n);
  void lost(size_t n, const udp::endpoint& to, const error_code& ec, bool quiet);
  asio::awaitable<void> drain(std::shared_ptr<DatagramSender> self);

  asio::any_io_executor ex_;
  Options opts_;
  UdpSocket sock_;
  bool closed_ = false;
  // The staged run; left uninitialised, so an idle tunnel touches few pages.
  std::unique_ptr<uint8_t[]> run_;
  size_t runLen_ = 0, runSeg_ = 0, runCount_ = 0, stagedAt_ = 0;
  bool runEnded_ = false;
  udp::endpoint runTo_;
  std::deque<Waiting> waiting_;
  size_t waitingBytes_ = 0;
  bool draining_ = false;
  Event drained_;
  Counters count_;
  // The last line logged, so a storm logs once; a datagram sent at once
  // clears it.
  std::string lastError_;
};

}  // namespace base
