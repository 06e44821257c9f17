#include "ovpn/reliable.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace ovpn {

namespace {

// Message ids compare modulo 2^32: this far ahead counts as behind.
constexpr uint32_t kHalfSpace = 0x80000000u;
// Acknowledgements owed at once; the caller sends them after every call,
// so only a caller that never does reaches this, and the oldest are dropped
// first.
constexpr size_t kMaxOwed = ReliableChannel::kRecvWindow + ReliableChannel::kMaxAcks;

uint64_t load64(const SessionId& id) {
  uint64_t v = 0;
  for (uint8_t b : id) v = v << 8 | b;
  return v;
}

// Drops consumed bytes from the front of a queue once they dominate it.
void compact(std::vector<uint8_t>& q, size_t& head) {
  if (head == q.size()) {
    q.clear();
    head = 0;
  } else if (head >= 4096 && head * 2 >= q.size()) {
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

}  // namespace

const base::Error& ErrControlBacklog() {
  static const base::Error e = base::Error::New("control channel: too much unacknowledged data");
  return e;
}

ReliableChannel::ReliableChannel(const SessionId& session, std::optional<TlsAuth> auth)
    : ReliableChannel(session, auth ? std::make_shared<TlsAuth>(std::move(*auth)) : nullptr) {}

ReliableChannel::ReliableChannel(const SessionId& session, std::shared_ptr<ControlWrap> wrap)
    : session_(session), wrap_(std::move(wrap)) {}

ReliableChannel::ReliableChannel(const ReliableChannel& sameSession, uint8_t keyID)
    : session_(sameSession.session_),
      keyID_(static_cast<uint8_t>(keyID & 7)),
      wrap_(sameSession.wrap_),
      replay_(sameSession.replay_),
      remote_(sameSession.remote_),
      remoteKnown_(sameSession.remoteKnown_) {}

base::Error ReliableChannel::SendHardReset(TimePoint now) {
  if (nextMsgID_ != 0) return base::Error::New("control channel: the hard reset must be the first message");
  sendReliable(wrap_ ? wrap_->HardResetOpcode() : P_CONTROL_HARD_RESET_CLIENT_V2, {}, now);
  return {};
}

base::Error ReliableChannel::SendSoftReset(TimePoint now) {
  if (nextMsgID_ != 0) return base::Error::New("control channel: the soft reset must be the first message");
  sendReliable(P_CONTROL_SOFT_RESET_V1, {}, now);
  return {};
}

base::Result<size_t> ReliableChannel::Write(std::span<const uint8_t> bytes, TimePoint now) {
  if (bytes.empty()) return size_t{0};
  if (bytes.size() > kMaxPending || PendingBytes() > kMaxPending - bytes.size()) return ErrControlBacklog();
  compact(pending_, pendingHead_);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  fillWindow(now);
  return bytes.size();
}

size_t ReliableChannel::Read(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), Buffered());
  if (n > 0) std::memcpy(out.data(), tlsIn_.data() + tlsHead_, n);
  tlsHead_ += n;
  compact(tlsIn_, tlsHead_);
  deliver();  // delivery paused at the bound may go on
  return n;
}

std::vector<uint8_t> ReliableChannel::ReadAll() {
  std::vector<uint8_t> all;
  while (Buffered() > 0) {
    all.insert(all.end(), tlsIn_.begin() + static_cast<std::ptrdiff_t>(tlsHead_), tlsIn_.end());
    tlsIn_.clear();
    tlsHead_ = 0;
    deliver();
  }
  return all;
}

size_t ReliableChannel::Buffered() const { return tlsIn_.size() - tlsHead_; }

ControlResult ReliableChannel::Receive(std::span<const uint8_t> datagram, TimePoint now) {
  auto pkt = DecodeControl(datagram, wrap_.get());
  if (!pkt) return drop(ControlDrop::Undecodable, 0, pkt.error());
  return HandleControl(std::move(*pkt), now);
}

ControlResult ReliableChannel::HandleControl(ControlPacket pkt, TimePoint now) {
  // Nothing that fails these checks touches the channel's state.
  if (!pkt.acks.empty() && pkt.remoteSession != session_)
    return drop(ControlDrop::ForeignAck, load64(pkt.remoteSession));
  if (!remoteKnown_) {
    // The server's reset acknowledges ours (checked above to name our
    // session): one that does not could come from anyone who saw nothing of
    // this session, and would pin the session to a stranger's id.
    if (pkt.op != P_CONTROL_HARD_RESET_SERVER_V2 || std::find(pkt.acks.begin(), pkt.acks.end(), 0u) == pkt.acks.end())
      return drop(ControlDrop::NoSession, pkt.op);
  } else if (pkt.sessionID != remote_) {
    return drop(ControlDrop::ForeignSession, load64(pkt.sessionID));
  }
  if (wrap_) {
    // Packet ids count within one time stamp: a later stamp starts them
    // afresh, an earlier one is a replay.
    auto& rp = *replay_;
    if (rp.timeSet && pkt.authTime < rp.time) return drop(ControlDrop::Replay, pkt.authPID);
    if (!rp.timeSet || pkt.authTime > rp.time) {
      rp.window = {};
      rp.time = pkt.authTime;
      rp.timeSet = true;
    }
    if (!rp.window.Check(pkt.authPID)) return drop(ControlDrop::Replay, pkt.authPID);
    rp.window.Record(pkt.authPID);
  }
  if ((pkt.keyID & 7) != keyID_) {
    ControlResult r;
    r.authentic = true;
    r.other = std::move(pkt);
    return r;
  }
  return Take(std::move(pkt), now);
}

ControlResult ReliableChannel::Take(ControlPacket pkt, TimePoint now) {
  // A soft reset opens a key: message 0 of a key after the first, nothing else.
  if (pkt.op == P_CONTROL_SOFT_RESET_V1 && (keyID_ == 0 || pkt.msgID != 0)) {
    auto r = drop(ControlDrop::MisplacedReset, pkt.msgID);
    r.authentic = true;
    return r;
  }
  ControlResult r;
  r.authentic = true;
  if (!remoteKnown_) {
    remote_ = pkt.sessionID;
    remoteKnown_ = true;
    r.remoteLearned = true;
  }

  for (uint32_t id : pkt.acks) unacked_.erase(id);
  if (pkt.op == P_ACK_V1) {
    fillWindow(now);
    return r;
  }

  const uint32_t id = pkt.msgID;
  const uint32_t ahead = id - recvNext_;
  if (ahead < kHalfSpace) {
    if (ahead >= kRecvWindow) {
      // Unacknowledged: the server resends it once the gap is filled.
      r.dropped = drop(ControlDrop::AheadOfWindow, id).dropped;
      fillWindow(now);
      return r;
    }
    recvBuf_.try_emplace(id, std::move(pkt));  // a copy already waiting stays
  }
  // Below recvNext: a duplicate of a delivered message, acknowledged again.
  owe(id);
  if (r.remoteLearned) {
    // Acknowledged at once and on its own, before any TLS byte leaves, and
    // again on every control message until the server's next message.
    resetAck_ = id;
    // A server that keeps no state before the third packet (tls-crypt-v2
    // with early negotiation) needs the wrapped key again: the
    // acknowledgement rides on an empty P_CONTROL_WKC_V1 message.
    auto reset = recvBuf_.find(id);
    if (wrap_ && wrap_->Trailer(P_CONTROL_WKC_V1) > 0 && reset != recvBuf_.end() &&
        AsksForWrappedKey(reset->second.payload)) {
      resentWrappedKey_ = true;
      sendReliable(P_CONTROL_WKC_V1, {}, now);
    } else
      sendAck();
  } else if (resetAck_ && id != *resetAck_) {
    resetAck_.reset();
  }
  r.tlsBytes = deliver();
  fillWindow(now);
  return r;
}

void ReliableChannel::Tick(TimePoint now) {
  for (auto& [id, o] : unacked_) {
    const auto timeout = kFirstTimeout * (1 << std::min(o.tries, kMaxBackoff));
    if (now - o.sent < timeout) continue;
    o.tries++;
    o.sent = now;
    retransmissions_++;
    transmit(o.pkt);
  }
}

std::vector<std::vector<uint8_t>> ReliableChannel::TakeDatagrams() {
  if (!owed_.empty()) sendAck();
  return std::exchange(out_, {});
}

std::optional<std::string> ReliableChannel::DropLine(TimePoint now) {
  if (!dropLog_.Due(now)) return std::nullopt;
  std::string why;
  switch (lastDrop_) {
    case ControlDrop::Undecodable:
      why = lastErr_.Message();
      break;
    case ControlDrop::NoSession:
      why = fmt::format("opcode {} before the server's hard reset", lastDetail_);
      break;
    case ControlDrop::ForeignSession:
      why = fmt::format("session id {:016x} is not the server's", lastDetail_);
      break;
    case ControlDrop::ForeignAck:
      why = fmt::format("acknowledgement for session id {:016x}, not ours", lastDetail_);
      break;
    case ControlDrop::Replay:
      why = fmt::format("replayed tls-auth packet id {}", lastDetail_);
      break;
    case ControlDrop::OtherKey:
      why = fmt::format("key id {}", lastDetail_);
      break;
    case ControlDrop::AheadOfWindow:
      why = fmt::format("message id {} too far ahead", lastDetail_);
      break;
    case ControlDrop::MisplacedReset:
      why = fmt::format("soft reset as message {} of key {}", lastDetail_, keyID_);
      break;
    case ControlDrop::None:
      break;
  }
  return dropLog_.Take(now, why);
}

ControlResult ReliableChannel::drop(ControlDrop why, uint64_t detail, base::Error err) {
  switch (why) {
    case ControlDrop::Undecodable: drops_.undecodable++; break;
    case ControlDrop::NoSession: drops_.noSession++; break;
    case ControlDrop::ForeignSession: drops_.foreignSession++; break;
    case ControlDrop::ForeignAck: drops_.foreignAck++; break;
    case ControlDrop::Replay: drops_.replay++; break;
    case ControlDrop::OtherKey: drops_.otherKey++; break;
    case ControlDrop::AheadOfWindow: drops_.aheadOfWindow++; break;
    case ControlDrop::MisplacedReset: drops_.misplacedReset++; break;
    case ControlDrop::None: break;
  }
  dropLog_.Count();
  lastDrop_ = why;
  lastDetail_ = detail;
  lastErr_ = std::move(err);
  ControlResult r;
  r.dropped = why;
  return r;
}

void ReliableChannel::sendReliable(uint8_t op, std::vector<uint8_t> payload, TimePoint now) {
  Outgoing o;
  o.pkt.op = op;
  o.pkt.keyID = keyID_;
  o.pkt.sessionID = session_;
  o.pkt.msgID = nextMsgID_++;
  o.pkt.payload = std::move(payload);
  o.sent = now;
  const uint32_t id = o.pkt.msgID;
  transmit(unacked_.insert_or_assign(id, std::move(o)).first->second.pkt);
}

void ReliableChannel::transmit(ControlPacket& pkt) {
  fillAcks(pkt);
  out_.push_back(pkt.Encode(wrap_.get()));
  pkt.acks.clear();
}

void ReliableChannel::sendAck() {
  // Nothing is owed before the server's session id is known (only packets
  // of that session are taken), so each round takes some of what is owed.
  if (!remoteKnown_) {
    owed_.clear();
    return;
  }
  while (!owed_.empty()) {
    ControlPacket p;
    p.op = P_ACK_V1;
    p.keyID = keyID_;
    p.sessionID = session_;
    fillAcks(p);
    out_.push_back(p.Encode(wrap_.get()));
  }
}

size_t ReliableChannel::fillAcks(ControlPacket& pkt) {
  pkt.acks.clear();
  if (!remoteKnown_) return 0;
  if (resetAck_) pkt.acks.push_back(*resetAck_);
  const size_t most = pkt.op == P_ACK_V1 ? kMaxAcks : kMaxAcksOnMessages;
  size_t taken = 0;
  while (taken < owed_.size() && pkt.acks.size() < most) {
    const uint32_t id = owed_[taken++];
    if (!resetAck_ || id != *resetAck_) pkt.acks.push_back(id);
  }
  owed_.erase(owed_.begin(), owed_.begin() + static_cast<std::ptrdiff_t>(taken));
  // Places left, up to four, repeat the latest acknowledgements, so that one
  // lost datagram does not leave the server waiting for its time-out.
  const size_t fresh = pkt.acks.size();
  for (uint32_t id : recent_) {
    if (pkt.acks.size() >= kMaxRepeatedTo) break;
    if (std::find(pkt.acks.begin(), pkt.acks.end(), id) == pkt.acks.end()) pkt.acks.push_back(id);
  }
  std::vector<uint32_t> recent(pkt.acks.begin(), pkt.acks.begin() + static_cast<std::ptrdiff_t>(fresh));
  for (uint32_t id : recent_) {
    if (recent.size() >= kMaxRepeatedTo) break;
    if (std::find(recent.begin(), recent.end(), id) == recent.end()) recent.push_back(id);
  }
  recent_ = std::move(recent);
  pkt.remoteSession = remote_;
  return pkt.acks.size();
}

void ReliableChannel::fillWindow(TimePoint now) {
  while (PendingBytes() > 0 && unacked_.size() < kSendWindow) {
    const size_t n = std::min(kMaxPayload, PendingBytes());
    const auto from = pending_.begin() + static_cast<std::ptrdiff_t>(pendingHead_);
    std::vector<uint8_t> piece(from, from + static_cast<std::ptrdiff_t>(n));
    pendingHead_ += n;
    sendReliable(P_CONTROL_V1, std::move(piece), now);
  }
  compact(pending_, pendingHead_);
}

size_t ReliableChannel::deliver() {
  size_t added = 0;
  while (Buffered() < kMaxTLSIn) {
    auto it = recvBuf_.find(recvNext_);
    if (it == recvBuf_.end()) break;
    const auto& p = it->second;
    if (p.op == P_CONTROL_V1 && !p.payload.empty()) {
      compact(tlsIn_, tlsHead_);
      tlsIn_.insert(tlsIn_.end(), p.payload.begin(), p.payload.end());
      added += p.payload.size();
    }
    recvBuf_.erase(it);
    recvNext_++;
  }
  return added;
}

bool AsksForWrappedKey(std::span<const uint8_t> payload) {
  // TLVs: type, length (16 bits each), value; flags are type 1, 2 bytes.
  while (payload.size() >= 4) {
    const uint16_t type = uint16_t(payload[0] << 8 | payload[1]);
    const size_t len = size_t(payload[2]) << 8 | payload[3];
    payload = payload.subspan(4);
    if (len > payload.size()) return false;
    if (type == 1 && len == 2 && (payload[1] & 1)) return true;
    payload = payload.subspan(len);
  }
  return false;
}

void ReliableChannel::owe(uint32_t msgID) {
  if (std::find(owed_.begin(), owed_.end(), msgID) != owed_.end()) return;
  if (owed_.size() >= kMaxOwed) owed_.erase(owed_.begin());
  owed_.push_back(msgID);
}

}  // namespace ovpn
