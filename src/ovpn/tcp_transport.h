// OpenVPN over TCP: one connection to the server, every packet behind its
// 16-bit length (stream_framing.h). Packets staged together leave in one
// write; while a write is under way the next ones gather behind it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "base/log.h"
#include "ovpn/stream_framing.h"
#include "ovpn/transport.h"

namespace ovpn {

namespace asio = boost::asio;

class TcpTransport final : public Transport, public std::enable_shared_from_this<TcpTransport> {
 public:
  // Bytes that may wait for the connection; a writer is asked to wait
  // beyond the first, and packets are lost beyond the second, as on a full
  // link (the control channel resends its own).
  static constexpr size_t kBacklog = 1 << 20;
  static constexpr size_t kMaxBacklog = 8 << 20;

  // Resolves `host` (IPv4 unless `v6` allows either) and connects to it;
  // the context bounds the connection's setup.
  static asio::awaitable<base::Result<std::shared_ptr<TcpTransport>>> Dial(base::Context ctx, std::string host,
                                                                             std::string port, bool v6);
  explicit TcpTransport(asio::any_io_executor ex);
  ~TcpTransport() override;

  void Start(Receiver receive, Unreachable unreachable, Failure failed) override;
  uint8_t* Stage(size_t n) override;
  void Commit(size_t written) override;
  void Flush() override;
  void Send(const uint8_t* data, size_t n) override;
  // Keeps the rest of a packet the socket took in part: the stream stays in step.
  void DropPending() override { pending_.resize(begun_); }
  bool Backlogged() const override { return pending_.size() >= kBacklog; }
  asio::awaitable<void> WaitWritable() override;
  void Close() override;
  uint64_t BytesSent() const override { return bytesSent_; }
  Clock::time_point LastSent() const override { return lastSent_; }
  uint16_t LocalPort() const override { return localPort_; }
  const std::string& Peer() const override { return peer_; }
  bool Stream() const override { return true; }

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<TcpTransport> self, Receiver receive);
  asio::awaitable<void> writeLoop(std::shared_ptr<TcpTransport> self);
  void broken(base::Error e);

  asio::ip::tcp::socket sock_;
  std::string peer_;
  uint16_t localPort_ = 0;
  StreamDeframer deframer_;
  // Framed packets not yet handed to the socket, and those being written.
  std::vector<uint8_t> pending_, writing_;
  size_t staged_ = 0;  // where the packet being staged starts in pending_
  size_t begun_ = 0;   // bytes at the front of pending_ that finish a packet partly written
  bool writerRunning_ = false;
  base::Event wrote_;     // a write finished (or the transport closed)
  base::Event flushed_;   // packets wait to be written
  Failure failed_;
  uint64_t bytesSent_ = 0;
  Clock::time_point lastSent_{};
  bool closed_ = false;
};

}  // namespace ovpn
