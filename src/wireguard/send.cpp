// The send path: packets from the stack sealed into transport messages, and
// runs of them batched into one system call.
#include <cstring>

#include "base/net.h"
#include "wireguard/device.h"
#include "wireguard/ip.h"

namespace wireguard {

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxStaged = 128;
constexpr uint64_t kRejectAfterMessages = (1ULL << 60);
constexpr uint64_t kRekeyAfterMessages = kRejectAfterMessages - (1ULL << 13);

}  // namespace

void Device::sendFailed(const Peer& p, const boost::system::error_code& ec) {
  logError("failed to send to peer " + base::JoinHostPort(p.endpoint->address().to_string(),
                                                           std::to_string(p.endpoint->port())),
           ec);
}

void Device::send(const uint8_t* data, size_t len, size_t segment, const udp::endpoint& to, const Peer* p) {
  if (closed_ || len == 0) return;
  boost::system::error_code ec;
  size_t sent = waiting_.empty() ? sock_.SendBatch(data, len, segment, to, ec) : 0;
  if (sent == len) {
    lastError_.clear();
    return;
  }
  if (waiting_.empty() && !base::UdpSocket::Full(ec)) {
    if (p) sendFailed(*p, ec);  // refused, not full: as a link that drops it
    return;
  }
  if (waiting_.empty()) sendWaits_++;
  waiting_.push_back({to, segment, std::vector<uint8_t>(data + sent, data + len)});
  if (!draining_) {
    draining_ = true;
    base::Spawn(ex_, drain(weak_from_this()));
  }
}

asio::awaitable<void> Device::drain(std::weak_ptr<Device> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  asio::steady_timer pause(ex_);
  while (!waiting_.empty() && !closed_) {
    auto& w = waiting_.front();
    boost::system::error_code ec;
    size_t sent = sock_.SendBatch(w.bytes.data(), w.bytes.size(), w.segment, w.to, ec);
    if (sent == w.bytes.size()) {
      waiting_.pop_front();
      continue;
    }
    w.bytes.erase(w.bytes.begin(), w.bytes.begin() + static_cast<long>(sent));
    if (ec == asio::error::would_block) {
      co_await sock_.Socket().async_wait(udp::socket::wait_write, base::use_nothrow);
    } else if (ec == asio::error::no_buffer_space) {
      // The interface's queue is full, which no readiness reports: try again soon.
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(base::use_nothrow);
    } else {
      logError("failed to send", ec);
      waiting_.pop_front();
    }
  }
  if (closed_) waiting_.clear();
  draining_ = false;
  drained_.Notify();
}

void Device::sendRaw(Peer& p, const uint8_t* data, size_t n) {
  if (!p.endpoint || closed_) return;
  flushQueue();  // what was queued goes first
  send(data, n, n, destination(p), &p);
  p.txBytes += n;
  p.lastSent = now();
  p.keepaliveOwedSince = {};
}

uint8_t* Device::queueSend(Peer& p, size_t n) {
  // Equal-sized messages to one destination leave in one system call, the
  // kernel cutting them apart (UDP segmentation offload); a shorter one may
  // end a run.
  auto to = destination(p);
  if (queued_ && (queueEnded_ || to != queueTo_ || n > queueSeg_ || queued_ == kMaxSegments ||
                  queueLen_ + n > queueBuf_.size()))
    flushQueue();
  if (!queued_) {
    queueTo_ = to;
    queuePeer_ = &p;
    queueSeg_ = n;
  }
  queueEnded_ = n < queueSeg_;
  uint8_t* at = queueBuf_.data() + queueLen_;
  queueLen_ += n;
  queued_++;
  return at;
}

void Device::flushQueue() {
  if (!queued_) return;
  size_t len = queueLen_, seg = queueSeg_;
  Peer& p = *queuePeer_;
  queued_ = 0;
  queueLen_ = 0;
  queuePeer_ = nullptr;
  queueEnded_ = false;
  send(queueBuf_.data(), len, seg, queueTo_, &p);
}

void Device::sendToPeer(Peer& p, const base::Packet* packet) {
  auto now = this->now();
  auto kp = p.current;
  bool usable = kp && (kp->initiator || kp->confirmed) && now - kp->created < timing_.rejectAfterTime &&
                kp->sendCounter < kRejectAfterMessages;
  if (!usable) {
    if (packet) {
      if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
      p.staged.push_back(*packet);
    }
    initiate(p);
    return;
  }
  size_t len = packet ? packet->size() : 0;
  size_t padded = (len + 15) / 16 * 16;
  size_t total = kTransportHeader + padded + 16;
  if (!p.endpoint || closed_) return;
  bool queue = batching_ && total <= queueBuf_.size();
  uint8_t* msg = queue ? queueSend(p, total) : scratch_.data();
  msg[0] = kTypeTransport;
  msg[1] = msg[2] = msg[3] = 0;
  StoreLE32(&msg[4], kp->keys.remoteIndex);
  uint64_t counter = kp->sendCounter++;
  StoreLE64(&msg[8], counter);
  uint8_t* body = msg + kTransportHeader;
  if (len) std::memcpy(body, packet->data(), len);
  std::memset(body + len, 0, padded - len);
  Seal(kp->keys.send, counter, Bytes(body, padded), Bytes(), body);  // in place
  if (queue) {
    p.txBytes += total;
    p.lastSent = now;
    p.keepaliveOwedSince = {};
  } else {
    sendRaw(p, msg, total);
  }
  if (packet && p.unansweredSince == SteadyClock::time_point{}) p.unansweredSince = now;
  // The initiator rekeys an aging session before it must be dropped.
  if (kp->initiator && (now - kp->created >= timing_.rekeyAfterTime || kp->sendCounter >= kRekeyAfterMessages))
    initiate(p);
}

void Device::flushStaged(Peer& p) {
  auto staged = std::move(p.staged);
  p.staged.clear();
  Batch batch(*this);
  for (auto& pkt : staged) sendToPeer(p, &pkt);
}

asio::awaitable<void> Device::outbound(std::weak_ptr<Device> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  std::vector<base::Packet> batch;
  while (!closed_) {
    batch.clear();
    auto r = co_await tun_->Read(batch, tun_->BatchSize());
    if (!r || closed_) break;
    {
      Batch sending(*this);
      for (auto& pkt : batch) {
        auto dst = PacketAddress(pkt.data(), pkt.size(), false);
        if (!dst) continue;
        auto peer = peerFor(*dst);
        if (!peer) continue;  // no peer takes this address
        sendToPeer(*peer, &pkt);
      }
    }
    // The socket is full: the stack keeps its packets until it has room.
    while (!waiting_.empty() && !closed_) co_await drained_.Wait();
  }
  Close();
}

}  // namespace wireguard
