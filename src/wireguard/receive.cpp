// The receive path: datagrams from the network to their handlers, and
// transport messages opened, checked and handed to the stack.
#include <cerrno>
#include <cstring>

#include "base/net.h"
#include "wireguard/device.h"
#include "wireguard/ip.h"

namespace wireguard {

using SteadyClock = std::chrono::steady_clock;

namespace {

// The IP packet's own length (the rest is padding).
size_t IpLength(const uint8_t* p, size_t n) {
  if (n >= 20 && (p[0] >> 4) == 4) return std::min<size_t>(n, (p[2] << 8) | p[3]);
  if (n >= 40 && (p[0] >> 4) == 6) return std::min<size_t>(n, 40 + ((p[4] << 8) | p[5]));
  return 0;
}

}  // namespace

asio::awaitable<void> Device::inbound(std::weak_ptr<Device> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  RawBuffer buf(65536);
  while (!closed_) {
    udp::endpoint from;
    auto [ec, n] = co_await out_->Socket().Socket().async_receive_from(asio::buffer(buf.data(), buf.size()), from, base::use_nothrow);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // ICMP errors and the like surface here: keep going. (The socket is
      // not connected, so the system reports few; none ends the device.)
      if (ec != asio::error::connection_refused && ec != asio::error::host_unreachable &&
          ec != asio::error::network_unreachable &&
          ec != boost::system::error_code(EHOSTDOWN, boost::system::system_category()))
        logError("failed to receive from the network", ec);
      continue;
    }
    Batch sending(*this);
    handleDatagram(buf.data(), n, from);
    // Up to 16 more that already wait come in one system call, and the
    // answers they cause leave together. Taking more before yielding made
    // uploads burstier (ACKs bunched up) and slower.
    if (!closed_) receiveWaiting();
  }
}

int Device::receiveWaiting() {
  return out_->Socket().ReceiveWaiting([this](const uint8_t* data, size_t n, const udp::endpoint& from) {
    if (!closed_) handleDatagram(data, n, from);
  });
}

void Device::handleDatagram(const uint8_t* data, size_t n, const udp::endpoint& from) {
  if (n < 4 || data[1] || data[2] || data[3] || !self_) return;
  switch (data[0]) {
    case kTypeInitiation: return handleInitiation(data, n, from);
    case kTypeResponse: return handleResponse(data, n, from);
    case kTypeCookieReply: return handleCookieReply(data, n);
    case kTypeTransport: return handleTransport(data, n, from);
    default: return;
  }
}

void Device::handleTransport(const uint8_t* data, size_t n, const udp::endpoint& from) {
  auto now = this->now();
  if (n < kTransportHeader + 16) return;
  auto it = byIndex_.find(LoadLE32(&data[4]));
  if (it == byIndex_.end()) return;
  auto peer = it->second.first.lock();
  auto kp = it->second.second.lock();
  if (!peer || !kp || now - kp->created >= timing_.rejectAfterTime) return;
  uint64_t counter = LoadLE64(&data[8]);
  base::Packet plain(n - kTransportHeader - 16);
  if (!Open(kp->keys.recv, counter, Bytes(data + 16, n - 16), Bytes(), plain.data())) return;
  if (!kp->replay.Accept(counter)) return;
  peer->rxBytes += n;
  peer->unansweredSince = {};
  peer->endpoint = from;
  if (kp == peer->next) {
    // The initiator used the session: it is confirmed; rotate it in.
    kp->confirmed = true;
    if (peer->previous) byIndex_.erase(peer->previous->keys.localIndex);
    peer->previous = peer->current;
    peer->current = kp;
    peer->next.reset();
    if (!peer->staged.empty()) flushStaged(*peer);
  }
  if (plain.empty()) return;  // a keepalive
  size_t len = IpLength(plain.data(), plain.size());
  auto src = PacketAddress(plain.data(), len, true);
  if (!src) return;
  bool allowed = false;
  for (const auto& a : peer->allowed) allowed = allowed || a.Contains(*src);
  if (!allowed) return;  // not from an address this peer may use
  if (peer->keepaliveOwedSince == SteadyClock::time_point{}) peer->keepaliveOwedSince = now;
  plain.resize(len);
  tun_->Write(plain.data(), plain.size());
  // Rekey on receive when the session nears its end.
  if (kp->initiator && now - kp->created >= timing_.rejectAfterTime - timing_.keepaliveTimeout - timing_.rekeyTimeout)
    initiate(*peer);
}

}  // namespace wireguard
