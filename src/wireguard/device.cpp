// The device itself: its life (up, closed), its peers' lookup and its
// session indices. The protocol's parts live beside it: handshake.cpp,
// send.cpp, receive.cpp, timers.cpp, config.cpp.
#include "wireguard/device.h"

#include <random>

#include "base/net.h"

namespace wireguard {

using SteadyClock = std::chrono::steady_clock;

std::shared_ptr<Device> Device::Create(asio::any_io_executor ex, std::shared_ptr<base::PacketDevice> tun, base::LogFunc log,
                                       Timing timing) {
  return std::make_shared<Device>(ex, std::move(tun), std::move(log), timing);
}

Device::Device(asio::any_io_executor ex, std::shared_ptr<base::PacketDevice> tun, base::LogFunc log, Timing timing)
    : ex_(ex),
      tun_(std::move(tun)),
      log_(std::move(log)),
      timing_(timing),
      out_(base::DatagramSender::Create(ex, {.log = log_, .destinationName = "peer "})),
      done_(base::Signal::Create(ex)),
      handshake_(ex) {}

Device::~Device() { Close(); }

SteadyClock::time_point Device::now() const { return timing_.clock ? timing_.clock() : SteadyClock::now(); }

// Drops a line equal to the one logged just before it: A, A, B, A comes out as A, B, A.
void Device::logError(const std::string& what, const boost::system::error_code& ec) {
  std::string line = what + ": " + base::Reason(ec);
  if (line == lastError_) return;
  lastError_ = line;
  if (log_) log_(line);
}

// Needs a private key first. A second call while up does nothing, and a closed device cannot be
// brought up again.
base::Error Device::Up() {
  if (closed_) return base::Error::New("device closed");
  if (up_) return {};
  if (!self_) return base::Error::New("no private key");
  if (auto err = out_->Socket().Open(port_)) return err;
  // Read back from the socket, since the port in use can differ from the one requested, as with
  // port 0.
  port_ = out_->Socket().LocalPort();
  v6Socket_ = out_->Socket().DualStack();
  up_ = true;
  // The tasks hold the device only once they run: one dropped before that
  // must not be touched.
  std::weak_ptr<Device> weak = shared_from_this();
  base::Spawn(ex_, outbound(weak));
  base::Spawn(ex_, inbound(weak));
  base::Spawn(ex_, timers(weak));
  return {};
}

void Device::Close() {
  if (closed_) return;
  // Set before anything is torn down, so a repeated call, such as the destructor's, returns at
  // once.
  closed_ = true;
  out_->Close();
  tun_->Close();
  for (auto& p : peers_) {
    if (p->pending) p->pending->Wipe();
    p->current.reset();
    p->previous.reset();
    p->next.reset();
  }
  done_->Fire();
}

Device::PeerPtr Device::peerFor(const asio::ip::address& dst) const {
  PeerPtr best;
  int bestBits = -1;
  for (const auto& p : peers_)
    for (const auto& a : p->allowed)
      if (a.bits > bestBits && a.Contains(dst)) {
        best = p;
        bestBits = a.bits;
      }
  return best;
}

// Handshakes in progress and finished sessions share one index space, so a candidate must be free
// in both maps. Zero is not handed out.
uint32_t Device::newIndex(const PeerPtr& p) {
  static std::mt19937 gen{std::random_device{}()};
  uint32_t i;
  do i = static_cast<uint32_t>(gen());
  while (i == 0 || byIndex_.count(i) || pendingByIndex_.count(i));
  return i;
}

udp::endpoint Device::destination(const Peer& p) const {
  udp::endpoint to = *p.endpoint;
  if (to.address().is_v4() && v6Socket_)
    to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
  return to;
}

}  // namespace wireguard
