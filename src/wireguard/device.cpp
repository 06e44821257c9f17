#include "wireguard/device.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <boost/asio/ip/v6_only.hpp>

#include "base/net.h"
#include "base/text.h"

namespace wireguard {

using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxStaged = 128;
constexpr uint64_t kRejectAfterMessages = (1ULL << 60);
constexpr uint64_t kRekeyAfterMessages = kRejectAfterMessages - (1ULL << 13);

// The source (or destination) address of an IP packet.
std::optional<asio::ip::address> Address(const uint8_t* p, size_t n, bool source) {
  if (n >= 20 && (p[0] >> 4) == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p + (source ? 12 : 16), 4);
    return asio::ip::address_v4(b);
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p + (source ? 8 : 24), 16);
    return asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// The IP packet's own length (the rest is padding).
size_t IpLength(const uint8_t* p, size_t n) {
  if (n >= 20 && (p[0] >> 4) == 4) return std::min<size_t>(n, (p[2] << 8) | p[3]);
  if (n >= 40 && (p[0] >> 4) == 6) return std::min<size_t>(n, 40 + ((p[4] << 8) | p[5]));
  return 0;
}

}  // namespace

std::shared_ptr<Device> Device::Create(asio::any_io_executor ex, std::shared_ptr<netstack::PacketDevice> tun, Log log,
                                       Timing timing) {
  return std::make_shared<Device>(ex, std::move(tun), std::move(log), timing);
}

Device::Device(asio::any_io_executor ex, std::shared_ptr<netstack::PacketDevice> tun, Log log, Timing timing)
    : ex_(ex), tun_(std::move(tun)), log_(std::move(log)), timing_(timing), sock_(ex), done_(base::Signal::Make(ex)), handshake_(ex) {}

Device::~Device() { Close(); }

SteadyClock::time_point Device::now() const { return timing_.clock ? timing_.clock() : SteadyClock::now(); }

void Device::logError(const std::string& what, const boost::system::error_code& ec) {
  std::string line = what + ": " + base::Reason(ec);
  if (line == lastError_) return;
  lastError_ = line;
  if (log_) log_(line);
}

bool Device::admitHandshake(const uint8_t* data, size_t n, const udp::endpoint& from) {
  auto t = now();
  if (t - loadSecond_ >= std::chrono::seconds(1)) {
    loadSecond_ = t;
    loadCount_ = 0;
  }
  if (++loadCount_ <= timing_.handshakesBeforeLoad) return true;
  // The cookie is a MAC of the sender's address under a secret that changes
  // every two minutes.
  if (cookieSecretAt_ == SteadyClock::time_point{} || t - cookieSecretAt_ >= timing_.cookieLifetime) {
    RandomBytes(cookieSecret_);
    cookieSecretAt_ = t;
  }
  std::vector<uint8_t> addr;
  auto a = from.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    addr.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    addr.assign(b.begin(), b.end());
  }
  addr.push_back(static_cast<uint8_t>(from.port() >> 8));
  addr.push_back(static_cast<uint8_t>(from.port()));
  auto cookie = Mac(cookieSecret_, addr);
  if (CheckMac2(Bytes(data, n), cookie)) return true;
  auto reply = CreateCookieReply(self_->cookieKey, LoadLE32(&data[4]), cookie, Bytes(data + n - 32, 16));
  boost::system::error_code ec;
  sock_.send_to(asio::buffer(reply), from, 0, ec);
  return false;
}

base::Error Device::Up() {
  if (closed_) return base::Error::New("device closed");
  if (up_) return {};
  if (!self_) return base::Error::New("no private key");
  boost::system::error_code ec;
  sock_.open(udp::v6(), ec);
  if (!ec) sock_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock_.bind(udp::endpoint(udp::v6(), port_), ec);
  if (ec) {
    // No IPv6 here: IPv4 only.
    sock_.close(ec);
    sock_.open(udp::v4(), ec);
    if (!ec) sock_.bind(udp::endpoint(udp::v4(), port_), ec);
  }
  if (ec) return base::Error::New("udp: listen: " + base::Reason(ec));
  port_ = sock_.local_endpoint(ec).port();
  v6Socket_ = sock_.local_endpoint(ec).address().is_v6();
  asio::socket_base::receive_buffer_size rb(4 << 20);
  asio::socket_base::send_buffer_size sb(4 << 20);
  sock_.set_option(rb, ec);
  sock_.set_option(sb, ec);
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
  closed_ = true;
  boost::system::error_code ec;
  sock_.close(ec);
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

void Device::sendFailed(const Peer& p, const boost::system::error_code& ec) {
  logError("failed to send to peer " + base::JoinHostPort(p.endpoint->address().to_string(),
                                                           std::to_string(p.endpoint->port())),
           ec);
}

void Device::sendRaw(Peer& p, const uint8_t* data, size_t n) {
  if (!p.endpoint || closed_) return;
  flushQueue();  // what was queued goes first
  boost::system::error_code ec;
  sock_.send_to(asio::buffer(data, n), destination(p), 0, ec);
  if (ec && ec != asio::error::would_block) {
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
  int count = queued_;
  Peer& p = *queuePeer_;
  queued_ = 0;
  queueLen_ = 0;
  queuePeer_ = nullptr;
  queueEnded_ = false;
  if (closed_) return;
  auto sendOne = [&](const uint8_t* d, size_t n) {
    boost::system::error_code ec;
    sock_.send_to(asio::buffer(d, n), queueTo_, 0, ec);
    if (ec && ec != asio::error::would_block) {
      sendFailed(p, ec);
      return false;
    }
    return true;
  };
  bool ok = true;
  if (count > 1 && gso_) {
    msghdr mh{};
    iovec iov{queueBuf_.data(), len};
    mh.msg_name = queueTo_.data();
    mh.msg_namelen = static_cast<socklen_t>(queueTo_.size());
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segSize = static_cast<uint16_t>(seg);
    std::memcpy(CMSG_DATA(cm), &segSize, sizeof(segSize));
    ssize_t r;
    do r = ::sendmsg(sock_.native_handle(), &mh, 0);
    while (r < 0 && errno == EINTR);
    if (r >= 0 || errno == EAGAIN || errno == ENOBUFS) {
      lastError_.clear();
      return;
    }
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP && errno != EMSGSIZE) {
      sendFailed(p, boost::system::error_code(errno, boost::system::system_category()));
      return;
    }
    gso_ = false;  // not offered on this path: one message per call from now on
  }
  for (size_t off = 0; off < len && ok; off += seg) ok = sendOne(queueBuf_.data() + off, std::min(seg, len - off));
  if (ok) lastError_.clear();
}

void Device::initiate(Peer& p) {
  auto now = this->now();
  if (!self_ || !p.endpoint) return;
  if (p.pending && now - p.lastInitiation < timing_.rekeyTimeout) return;  // one in flight
  if (!p.wantHandshake) {
    p.wantHandshake = true;
    p.attemptsSince = now;
  }
  PeerPtr sp;
  for (auto& q : peers_)
    if (q.get() == &p) sp = q;
  InitiatorState st;
  uint32_t idx = newIndex(sp);
  auto made = CreateInitiation(*self_, p.keys, idx, Tai64nNow(), st);
  if (!made) return;  // a peer key of low order: no handshake
  auto& msg = *made;
  if (p.pending) {
    pendingByIndex_.erase(p.pending->localIndex);
    p.pending->Wipe();
  }
  if (p.cookie && now - p.cookieAt < timing_.cookieLifetime) AddMac2(msg, *p.cookie);
  std::memcpy(p.lastMac1.data(), &msg[116], 16);
  p.pending = st;
  pendingByIndex_[idx] = sp;
  p.lastInitiation = now;
  sendRaw(p, msg.data(), msg.size());
}

void Device::sendToPeer(Peer& p, const netstack::Packet* packet) {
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
  std::vector<netstack::Packet> batch;
  while (!closed_) {
    batch.clear();
    auto r = co_await tun_->Read(batch, tun_->BatchSize());
    if (!r || closed_) break;
    Batch sending(*this);
    for (auto& pkt : batch) {
      auto dst = Address(pkt.data(), pkt.size(), false);
      if (!dst) continue;
      auto peer = peerFor(*dst);
      if (!peer) continue;  // no peer takes this address
      sendToPeer(*peer, &pkt);
    }
  }
  Close();
}

asio::awaitable<void> Device::inbound(std::weak_ptr<Device> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  RawBuffer buf(65536);
  while (!closed_) {
    udp::endpoint from;
    auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf.data(), buf.size()), from, base::use_nothrow);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      // ICMP errors and the like surface here: keep going.
      if (ec != asio::error::connection_refused && ec != asio::error::host_unreachable &&
          ec != asio::error::network_unreachable)
        logError("failed to receive from the network", ec);
      continue;
    }
    Batch sending(*this);
    handleDatagram(buf.data(), n, from);
    // Up to 16 more that already wait come in one system call, and the
    // answers they cause leave together. Taking more before yielding made
    // uploads burstier (ACKs bunched up) and slower.
    if (!closed_) drain();
  }
}

int Device::drain() {
  if (!slots_) slots_.reset(new uint8_t[kSlots * kSlotSize]);  // left uninitialised: pages are touched as used
  std::array<mmsghdr, kSlots> mm{};
  std::array<iovec, kSlots> iov{};
  std::array<sockaddr_storage, kSlots> from{};
  for (int i = 0; i < kSlots; i++) {
    iov[i] = {slots_.get() + i * kSlotSize, kSlotSize};
    mm[i].msg_hdr.msg_iov = &iov[i];
    mm[i].msg_hdr.msg_iovlen = 1;
    mm[i].msg_hdr.msg_name = &from[i];
    mm[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  int got = ::recvmmsg(sock_.native_handle(), mm.data(), kSlots, MSG_DONTWAIT, nullptr);
  if (got <= 0) return 0;  // nothing more, or an error the next receive reports
  for (int i = 0; i < got && !closed_; i++) {
    udp::endpoint ep;
    if (mm[i].msg_hdr.msg_namelen > ep.capacity()) continue;
    std::memcpy(ep.data(), &from[i], mm[i].msg_hdr.msg_namelen);
    ep.resize(mm[i].msg_hdr.msg_namelen);
    handleDatagram(slots_.get() + i * kSlotSize, mm[i].msg_len, ep);
  }
  return got;
}

void Device::handleDatagram(const uint8_t* data, size_t n, const udp::endpoint& from) {
  if (n < 4 || data[1] || data[2] || data[3] || !self_) return;
  Bytes msg(data, n);
  auto now = this->now();
  switch (data[0]) {
    case kTypeInitiation: {
      if (n != kInitiationSize || !CheckMac1(self_->mac1Key, msg)) return;
      if (!admitHandshake(data, n, from)) return;
      auto st = ConsumeInitiation(*self_, msg);
      if (!st) return;
      PeerPtr peer;
      for (auto& p : peers_)
        if (Equal(p->keys.publicKey, st->remoteStatic)) peer = p;
      if (!peer) return;
      // Replayed initiations carry an old timestamp; a peer gets at most one
      // answered initiation per 20 ms (a flood costs us a response each).
      if (std::memcmp(st->timestamp.data(), peer->lastTimestamp.data(), 12) <= 0) return;
      if (peer->lastInitiationConsumed != SteadyClock::time_point{} &&
          now - peer->lastInitiationConsumed < std::chrono::milliseconds(20))
        return;
      peer->lastInitiationConsumed = now;
      peer->lastTimestamp = st->timestamp;
      peer->rxBytes += n;
      peer->endpoint = from;
      auto kp = std::make_shared<Keypair>();
      uint32_t idx = newIndex(peer);
      auto resp = CreateResponse(*st, peer->keys, idx, kp->keys);
      kp->created = now;
      kp->initiator = false;
      peer->next = kp;
      byIndex_[idx] = {peer, kp};
      peer->lastHandshake = std::chrono::system_clock::now();
      sendRaw(*peer, resp.data(), resp.size());
      return;
    }
    case kTypeResponse: {
      if (n != kResponseSize || !CheckMac1(self_->mac1Key, msg)) return;
      if (!admitHandshake(data, n, from)) return;
      auto it = pendingByIndex_.find(LoadLE32(&data[8]));
      if (it == pendingByIndex_.end()) return;
      auto peer = it->second.lock();
      if (!peer || !peer->pending) return;
      auto keys = ConsumeResponse(*self_, peer->keys, *peer->pending, msg);
      if (!keys) return;
      pendingByIndex_.erase(it);
      peer->pending->Wipe();
      peer->pending.reset();
      peer->wantHandshake = false;
      peer->rxBytes += n;
      peer->unansweredSince = {};
      peer->endpoint = from;
      auto kp = std::make_shared<Keypair>();
      kp->keys = *keys;
      kp->created = now;
      kp->initiator = true;
      kp->confirmed = true;
      if (peer->previous) byIndex_.erase(peer->previous->keys.localIndex);
      peer->previous = peer->current;
      peer->current = kp;
      byIndex_[keys->localIndex] = {peer, kp};
      peer->lastHandshake = std::chrono::system_clock::now();
      if (!peer->staged.empty()) flushStaged(*peer);
      else sendToPeer(*peer, nullptr);  // a keepalive confirms the session
      handshake_.Notify();
      return;
    }
    case kTypeCookieReply: {
      if (n != kCookieReplySize) return;
      auto it = pendingByIndex_.find(LoadLE32(&data[4]));
      if (it == pendingByIndex_.end()) return;
      auto peer = it->second.lock();
      if (!peer) return;
      auto cookie = ConsumeCookieReply(peer->keys.cookieKey, msg, peer->lastMac1);
      if (!cookie) return;
      peer->cookie = *cookie;
      peer->cookieAt = now;
      peer->rxBytes += n;
      return;
    }
    case kTypeTransport: {
      if (n < kTransportHeader + 16) return;
      auto it = byIndex_.find(LoadLE32(&data[4]));
      if (it == byIndex_.end()) return;
      auto peer = it->second.first.lock();
      auto kp = it->second.second.lock();
      if (!peer || !kp || now - kp->created >= timing_.rejectAfterTime) return;
      uint64_t counter = LoadLE64(&data[8]);
      netstack::Packet plain(n - kTransportHeader - 16);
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
      auto src = Address(plain.data(), len, true);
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
      return;
    }
    default:
      return;
  }
}

asio::awaitable<void> Device::timers(std::weak_ptr<Device> weak) {
  auto self = weak.lock();
  if (!self) co_return;
  asio::steady_timer t(ex_);
  std::mt19937 gen{std::random_device{}()};
  while (!closed_) {
    t.expires_after(timing_.tick);
    co_await t.async_wait(base::use_nothrow);
    if (closed_) break;
    auto now = this->now();
    for (auto& pp : peers_) {
      Peer& p = *pp;
      // Retry an unanswered handshake every REKEY_TIMEOUT (with jitter),
      // giving up after REKEY_ATTEMPT_TIME.
      if (p.wantHandshake && p.pending) {
        auto jitter = std::chrono::milliseconds(gen() % 334);
        if (now - p.attemptsSince >= timing_.rekeyAttemptTime) {
          pendingByIndex_.erase(p.pending->localIndex);
          p.pending->Wipe();
          p.pending.reset();
          p.wantHandshake = false;
          p.staged.clear();
        } else if (now - p.lastInitiation >= timing_.rekeyTimeout + jitter) {
          initiate(p);
        }
      }
      auto kp = p.current;
      bool live = kp && now - kp->created < timing_.rejectAfterTime;
      // Both clocks run from the first packet left unanswered, not the last,
      // so a steady one-way stream cannot keep postponing them.
      // Passive keepalive: we received data but sent nothing back for a while.
      if (live && p.keepaliveOwedSince != SteadyClock::time_point{} &&
          now - p.keepaliveOwedSince >= timing_.keepaliveTimeout) {
        sendToPeer(p, nullptr);
        p.keepaliveOwedSince = {};
      }
      // Sent data but heard nothing: the session may be dead (say the peer
      // restarted and forgot it), handshake again.
      if (p.unansweredSince != SteadyClock::time_point{} &&
          now - p.unansweredSince >= timing_.keepaliveTimeout + timing_.rekeyTimeout && !p.wantHandshake) {
        p.unansweredSince = {};
        initiate(p);
      }
      // Persistent keepalive.
      if (p.keepalive > 0 && p.endpoint && now - p.lastSent >= std::chrono::seconds(p.keepalive))
        sendToPeer(p, nullptr);
      // Forget keys past their end.
      if (kp && now - kp->created >= timing_.rejectAfterTime * 3) {
        byIndex_.erase(kp->keys.localIndex);
        p.current.reset();
      }
    }
  }
}

}  // namespace wireguard
