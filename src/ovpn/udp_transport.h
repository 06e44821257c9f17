// OpenVPN over UDP: one connected socket, each packet one datagram, runs of
// data packets sent in one call.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "base/async.h"
#include "base/datagram_sender.h"
#include "base/log.h"
#include "ovpn/transport.h"

namespace ovpn {

namespace asio = boost::asio;

class UdpTransport final : public Transport, public std::enable_shared_from_this<UdpTransport> {
 public:
  // Resolves `host` (IPv4) and connects a socket to it.
  static asio::awaitable<base::Result<std::shared_ptr<UdpTransport>>> Dial(base::Context ctx, std::string host,
                                                                             std::string port, base::LogFunc log);
  UdpTransport(asio::any_io_executor ex, base::LogFunc log);
  ~UdpTransport() override;

  void Start(Receiver receive, Unreachable unreachable, Failure failed) override;
  uint8_t* Stage(size_t n) override { return out_->Stage(n, server_); }
  void Commit(size_t written) override { out_->Commit(written); }
  void Flush() override { out_->Flush(); }
  void Send(const uint8_t* data, size_t n) override { out_->Send(data, n, n, server_); }
  void DropPending() override { out_->DropPending(); }
  bool Backlogged() const override { return out_->Backlogged(); }
  asio::awaitable<void> WaitWritable() override { return out_->WaitDrained(); }
  void Close() override;
  uint64_t BytesSent() const override { return out_->Count().bytesSent; }
  Clock::time_point LastSent() const override { return out_->Count().lastSent; }
  uint16_t LocalPort() const override { return out_->Socket().LocalPort(); }
  const std::string& Peer() const override { return peer_; }

 private:
  asio::awaitable<void> readLoop(std::shared_ptr<UdpTransport> self, Receiver receive, Unreachable unreachable,
                                 Failure failed);

  void addressGone(const boost::system::error_code& ec);

  std::shared_ptr<base::DatagramSender> out_;
  Failure failed_;
  bool gone_ = false;
  boost::asio::ip::udp::endpoint server_;
  std::string peer_;
  bool closed_ = false;
};

}  // namespace ovpn
