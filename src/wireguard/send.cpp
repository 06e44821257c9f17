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

void Device::sendRaw(Peer& p, const uint8_t* data, size_t n) {
  if (!p.endpoint || closed_) return;
  flushQueue();  // what was queued goes first
  if (auto ec = sock_.SendTo(data, n, destination(p))) {
    sendFailed(p, ec);
    return;
  }
  lastError_.clear();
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
  if (closed_) return;
  if (auto ec = sock_.SendBatch(queueBuf_.data(), len, seg, queueTo_)) {
    sendFailed(p, ec);
    return;
  }
  lastError_.clear();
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
    Batch sending(*this);
    for (auto& pkt : batch) {
      auto dst = PacketAddress(pkt.data(), pkt.size(), false);
      if (!dst) continue;
      auto peer = peerFor(*dst);
      if (!peer) continue;  // no peer takes this address
      sendToPeer(*peer, &pkt);
    }
  }
  Close();
}

}  // namespace wireguard
