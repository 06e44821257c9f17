// A proxy's OpenVPN tunnel: our OpenVPN session joined to a userspace stack
// built from the addresses the server pushed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/backend.h"
#include "netstack/netstack.h"
#include "ovpn/config.h"
#include "ovpn/session.h"

namespace tunnel {

namespace asio = boost::asio;

// Its tasks hold it until it is closed: the owner must call Close.
class OpenVPN final : public engine::Backend, public std::enable_shared_from_this<OpenVPN> {
 public:
  // Packets from the server waiting for the stack; more are dropped.
  static constexpr size_t kInboundQueue = 4096;
  // The stack's MTU, whatever the server pushes.
  static constexpr int kMTU = 1200;
  // The stack's MTU under the profile's mssfix: every datagram to the
  // server within that many bytes, as its TCP segments are sized from it.
  static int StackMTU(const ovpn::Config& cfg);

  explicit OpenVPN(asio::any_io_executor ex);
  ~OpenVPN() override;

  void Close() override;
  asio::awaitable<base::Result<base::StreamPtr>> Dial(base::Context ctx, std::string network,
                                                      std::string addr) override;
  std::shared_ptr<base::Signal> Done() override { return done_; }
  base::Error Err() override;
  engine::Stats Stats() override;
  void Check() override {
    if (sess_ && !closed_) sess_->Check();
  }

  // Packets from the server dropped because the stack fell behind.
  uint64_t Dropped() const { return queue_->dropped; }
  std::shared_ptr<ovpn::Session> Session() const { return sess_; }
  std::shared_ptr<netstack::Stack> Stack() const { return tun_; }

  // Between the session's reader and the inbound pump.
  struct InboundQueue {
    std::deque<base::Packet> packets;
    std::vector<base::Packet> spare;  // emptied packets, reused for their capacity
    uint64_t dropped = 0;
    std::shared_ptr<base::Signal> ready;  // made anew by each wait
    void Offer(std::span<const uint8_t> ip);
  };

 private:
  friend asio::awaitable<base::Result<std::shared_ptr<OpenVPN>>> StartOpenVPN(
      base::Context, std::shared_ptr<const ovpn::Config>, std::string, int64_t, base::LogFunc,
      ovpn::SessionTiming);
  asio::awaitable<void> inboundPump(std::shared_ptr<OpenVPN> self);
  asio::awaitable<void> outboundPump(std::shared_ptr<OpenVPN> self);

  asio::any_io_executor ex_;
  std::shared_ptr<InboundQueue> queue_;
  std::shared_ptr<ovpn::Session> sess_;
  std::shared_ptr<netstack::Stack> tun_;
  std::shared_ptr<base::Signal> done_;
  bool closed_ = false;
};

// Opens the session (to `remote` and `port` instead of the profile's when
// given) and the stack; yields only a running tunnel.
asio::awaitable<base::Result<std::shared_ptr<OpenVPN>>> StartOpenVPN(base::Context ctx,
                                                                     std::shared_ptr<const ovpn::Config> cfg,
                                                                     std::string remote, int64_t port,
                                                                     base::LogFunc log,
                                                                     ovpn::SessionTiming timing = {});

// The engine's start for "openvpn": the profile parsed, the credentials of
// the definition put in, then StartOpenVPN.
asio::awaitable<base::Result<engine::BackendPtr>> StartOpenVPNTunnel(base::Context ctx, engine::Spec spec,
                                                                     base::LogFunc log,
                                                                     ovpn::SessionTiming timing = {});

}  // namespace tunnel
