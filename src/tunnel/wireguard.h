// A proxy's WireGuard tunnel: our WireGuard device on a userspace stack,
// configured for one peer that takes every destination.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/backend.h"
#include "netstack/netstack.h"
#include "wireguard/device.h"

namespace tunnel {

namespace asio = boost::asio;

// The handshake-age watchdog's clock; tests shorten it.
struct WatchdogTiming {
  std::chrono::milliseconds tick{15000};
  std::chrono::milliseconds limit{180000};
  // After a sleep, a handshake must complete within this long.
  std::chrono::milliseconds check{10000};
};

// A WireGuard endpoint whose host name did not resolve.
base::Error ErrUnresolvedEndpoint(std::string_view endpoint);

// A key in standard base64 (32 bytes) as the configuration protocol's hex.
base::Result<std::string> B64Hex(std::string_view key);

class WireGuard final : public engine::Backend, public std::enable_shared_from_this<WireGuard> {
 public:
  WireGuard(asio::any_io_executor ex, WatchdogTiming timing);
  ~WireGuard() override;

  // Succeeds once the peer has completed a handshake; sends one probe
  // datagram into the tunnel to start it.
  asio::awaitable<base::Error> WaitHandshake(base::Context ctx, std::chrono::milliseconds limit);

  void Close() override;
  asio::awaitable<base::Result<base::StreamPtr>> Dial(base::Context ctx, std::string network,
                                                      std::string addr) override;
  std::shared_ptr<base::Signal> Done() override { return done_; }
  base::Error Err() override;
  engine::Stats Stats() override;
  void Check() override;

  // The configuration text applied, its keys masked (tests check its lines).
  const std::string& ConfigText() const { return config_; }
  std::shared_ptr<netstack::Stack> Stack() const { return tun_; }
  bool WatchdogRunning() const { return watchdog_; }

 private:
  friend base::Result<std::shared_ptr<WireGuard>> StartWireGuard(asio::any_io_executor, const engine::WireGuardSpec&,
                                                                  base::LogFunc, WatchdogTiming);
  asio::awaitable<void> watchdog(std::weak_ptr<WireGuard> weak);
  asio::awaitable<void> confirm(std::shared_ptr<WireGuard> self, std::chrono::system_clock::time_point before);

  asio::any_io_executor ex_;
  WatchdogTiming timing_;
  bool stale_ = false;
  bool unconfirmed_ = false;  // no handshake after a sleep
  bool checking_ = false;
  std::shared_ptr<wireguard::Device> dev_;
  std::shared_ptr<netstack::Stack> tun_;  // the packet device and the network handle
  std::shared_ptr<base::Signal> done_;
  bool closed_ = false;
  bool watchdog_ = false;
  std::string config_;
};

// Builds and starts a tunnel from a definition whose endpoint is an IP
// address (or empty); the first handshake may still be to come.
base::Result<std::shared_ptr<WireGuard>> StartWireGuard(asio::any_io_executor ex, const engine::WireGuardSpec& cfg,
                                                        base::LogFunc log, WatchdogTiming timing = {});

// The engine's start for "wireguard": the tunnel, then its first handshake
// within 12 seconds (or the caller's deadline).
asio::awaitable<base::Result<engine::BackendPtr>> StartWireGuardTunnel(base::Context ctx, engine::Spec spec,
                                                                       base::LogFunc log,
                                                                       WatchdogTiming timing = {});

}  // namespace tunnel
