// The send path: packets from the stack sealed into transport messages, and
// runs of them batched into one system call.
#include <cstring>

#include "wireguard/device.h"
#include "wireguard/ip.h"

namespace wireguard {

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxStaged = 128;
constexpr uint64_t kRekeyAfterMessages = kRejectAfterMessages - (1ULL << 13);

}  // namespace

void Device::sendRaw(Peer& p, const uint8_t* data, size_t n) {
  if (!p.endpoint || closed_) return;
  out_->Send(data, n, n, destination(p));
  p.txBytes += n;
  p.lastSent = now();
  p.keepaliveOwedSince = {};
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
  // Equal-sized messages to one destination leave in one system call, the
  // kernel cutting them apart (segmentation offload).
  uint8_t* staged = batching_ ? out_->Stage(total, destination(p)) : nullptr;
  uint8_t* msg = staged ? staged : scratch_.data();
  msg[0] = kTypeTransport;
  msg[1] = msg[2] = msg[3] = 0;
  StoreLE32(&msg[4], kp->keys.remoteIndex);
  uint64_t counter = kp->sendCounter++;
  StoreLE64(&msg[8], counter);
  uint8_t* body = msg + kTransportHeader;
  if (len) std::memcpy(body, packet->data(), len);
  std::memset(body + len, 0, padded - len);
  Seal(kp->keys.send, counter, Bytes(body, padded), Bytes(), body);  // in place
  if (staged) {
    out_->Commit(total);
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
    co_await out_->WaitDrained();
  }
  Close();
}

}  // namespace wireguard
