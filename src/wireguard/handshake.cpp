// Handshakes: our initiations, the initiations and responses we receive,
// and cookie replies (sent under load, taken as initiator).
#include <cstring>

#include "wireguard/device.h"

namespace wireguard {

using SteadyClock = std::chrono::steady_clock;

// Both callers check mac1 first, which also ensures the message is long enough for the offsets
// used here.
bool Device::admitHandshake(const uint8_t* data, size_t n, const udp::endpoint& from) {
  auto t = now();
  if (t - loadSecond_ >= std::chrono::seconds(1)) {
    loadSecond_ = t;
    loadCount_ = 0;
  }
  // With the default of 128, messages 1 to 128 of a one-second window pass freely and the 129th
  // needs a valid mac2.
  if (++loadCount_ <= timing_.handshakesBeforeLoad) return true;
  // The cookie is a MAC of the sender's address under a secret that changes
  // every two minutes.
  if (cookieSecretAt_ == SteadyClock::time_point{} || t - cookieSecretAt_ >= timing_.cookieLifetime) {
    RandomBytes(cookieSecret_);
    cookieSecretAt_ = t;
  }
  std::vector<uint8_t> addr;
  auto a = from.address();
  // Unwraps mapped addresses, so an IPv4 sender gets the same cookie whichever kind of socket
  // received it.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    addr.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    addr.assign(b.begin(), b.end());
  }
  // The port is part of the cookie, high byte first: 51820 is appended as 0xCA, 0x6C.
  addr.push_back(static_cast<uint8_t>(from.port() >> 8));
  addr.push_back(static_cast<uint8_t>(from.port()));
  auto cookie = Mac(cookieSecret_, addr);
  if (CheckMac2(Bytes(data, n), cookie)) return true;
  // Initiations and responses both carry the sender's index at offset 4 and mac1 in the 16 bytes
  // starting 32 from the end, so one expression serves both. The reply is bound to that mac1.
  auto reply = CreateCookieReply(self_->cookieKey, LoadLE32(&data[4]), cookie, Bytes(data + n - 32, 16));
  out_->Send(reply.data(), reply.size(), reply.size(), from, /*quiet=*/true);
  return false;
}

// A peer whose last initiation is still within rekeyTimeout is skipped by initiate.
void Device::Rekey() {
  for (auto& p : peers_) initiate(*p);
}

void Device::initiate(Peer& p) {
  auto now = this->now();
  if (!self_ || !p.endpoint) return;
  if (p.pending && now - p.lastInitiation < timing_.rekeyTimeout) return;  // one in flight
  // attemptsSince marks the first attempt of a series; retries leave it alone until a response
  // clears wantHandshake.
  if (!p.wantHandshake) {
    p.wantHandshake = true;
    p.attemptsSince = now;
  }
  // The index map needs a weak reference, which can only be made from the owning pointer in
  // peers_.
  PeerPtr sp;
  for (auto& q : peers_)
    if (q.get() == &p) sp = q;
  InitiatorState st;
  uint32_t idx = newIndex(sp);
  auto made = CreateInitiation(*self_, p.keys, idx, Tai64nNow(), st);
  if (!made) return;  // a peer key of low order: no handshake
  auto& msg = *made;
  // The old attempt is dropped only once the new message exists. Erasing its index means a late
  // response to it finds nothing.
  if (p.pending) {
    pendingByIndex_.erase(p.pending->localIndex);
    p.pending->Wipe();
  }
  if (p.cookie && now - p.cookieAt < timing_.cookieLifetime) AddMac2(msg, *p.cookie);
  // Kept because a cookie reply can only be opened with the mac1 of the message it answers.
  std::memcpy(p.lastMac1.data(), &msg[116], 16);
  p.pending = st;
  pendingByIndex_[idx] = sp;
  p.lastInitiation = now;
  sendRaw(p, msg.data(), msg.size());
}

// Checks run from cheap to costly: size and mac1, then load, then the key exchanges. Peer state
// changes only after the static key, timestamp and rate have all passed.
void Device::handleInitiation(const uint8_t* data, size_t n, const udp::endpoint& from) {
  Bytes msg(data, n);
  auto now = this->now();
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
  // The session waits in next, unconfirmed, because nothing yet proves that the initiator received
  // our response. The peer owns the keypair; byIndex_ holds only weak references.
  peer->next = kp;
  byIndex_[idx] = {peer, kp};
  peer->lastHandshake = std::chrono::system_clock::now();
  sendRaw(*peer, resp.data(), resp.size());
}

void Device::handleResponse(const uint8_t* data, size_t n, const udp::endpoint& from) {
  Bytes msg(data, n);
  auto now = this->now();
  if (n != kResponseSize || !CheckMac1(self_->mac1Key, msg)) return;
  if (!admitHandshake(data, n, from)) return;
  auto it = pendingByIndex_.find(LoadLE32(&data[8]));
  if (it == pendingByIndex_.end()) return;
  auto peer = it->second.lock();
  if (!peer || !peer->pending) return;
  // On failure the pending state is untouched, so a forged response cannot cancel a handshake in
  // progress.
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
  // Sessions shift by one: the oldest loses its index, and current becomes previous so that
  // packets still under way with the old keys can be opened.
  if (peer->previous) byIndex_.erase(peer->previous->keys.localIndex);
  peer->previous = peer->current;
  peer->current = kp;
  byIndex_[keys->localIndex] = {peer, kp};
  peer->lastHandshake = std::chrono::system_clock::now();
  if (!peer->staged.empty()) flushStaged(*peer);
  else sendToPeer(*peer, nullptr);  // a keepalive confirms the session
  handshake_.Notify();
}

// Only stores the cookie; the next initiate uses it for mac2 while it is younger than
// cookieLifetime. Our responses have their index in byIndex_, so a cookie reply to one of them
// finds nothing here and is dropped.
void Device::handleCookieReply(const uint8_t* data, size_t n) {
  Bytes msg(data, n);
  auto now = this->now();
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
}

}  // namespace wireguard
