// Keys after the first. A renegotiation, started by the server's soft reset
// or by this client's limits, runs a new TLS session and key exchange on a
// control channel of its own, beside the key that carries the traffic; the
// new key takes over sending once the server can decrypt with it, and the
// old one goes on decrypting for a while, since the server may still be
// sending with it. Connections inside the tunnel never notice.
#include <openssl/rand.h>

#include <fmt/format.h>

#include "ovpn/session.h"

namespace ovpn {

namespace {

using base::Error;

// After the first key's 0, key ids run 1 to 7 and round again.
uint8_t NextKeyID(uint8_t id) { return id >= 7 ? 1 : static_cast<uint8_t>(id + 1); }

}  // namespace

void Session::keyFailed(KeyState& key, Error e) {
  if (establishing(key)) return failPhase(std::move(e));
  // The session ends; reconnecting is its owner's business, so a failure
  // here is never the profile's (a "key" in the text would make it CONFIG).
  leave(Error::Prefix("key renegotiation: ", e,
                      e.Kind() == base::ErrorKind::Unknown ? base::ErrorKind::StartFailed : e.Kind()));
}

void Session::keyInUse(Clock::time_point now) {
  keyBytes_ = keyPackets_ = 0;
  renegAt_ = Clock::time_point::max();
  if (cfg_->RenegSec <= 0) return;
  // A moment between the profile's least and most, as OpenVPN picks it.
  int64_t sec = cfg_->RenegSecMin;
  if (const int64_t span = cfg_->RenegSec - cfg_->RenegSecMin; span > 0) {
    uint64_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    sec += static_cast<int64_t>(r % static_cast<uint64_t>(span + 1));
  }
  renegAt_ = now + std::chrono::seconds(std::max<int64_t>(sec, 1));
}

bool Session::checkKeys(Clock::time_point now) {
  if (phase_ != Phase::Established || !key_.data) return true;
  if (next_ && now - next_->started > std::chrono::seconds(cfg_->HandWindow)) {
    leave(Error::Of(base::ErrorKind::Timeout,
                    fmt::format("key renegotiation: no new key within {} s (hand-window)", cfg_->HandWindow), true));
    return false;
  }
  if (lame_ && now >= lame_->retireAt) lame_.reset();
  if (next_) return true;
  std::string why;
  if (now >= renegAt_)
    why = "reneg-sec";
  else if (cfg_->RenegBytes > 0 && keyBytes_ >= static_cast<uint64_t>(cfg_->RenegBytes))
    why = "reneg-bytes";
  else if (cfg_->RenegPackets > 0 && keyPackets_ >= static_cast<uint64_t>(cfg_->RenegPackets))
    why = "reneg-pkts";
  else if (key_.data->LastPacketID() >= kRenegotiatePacketID)
    why = "the packet ids near their end";
  if (why.empty()) return true;
  log("key renegotiation: " + why);
  startRenegotiation(std::nullopt);
  return !done_->Fired();
}

void Session::startRenegotiation(std::optional<ControlPacket> serverReset) {
  const auto now = Clock::now();
  // As in OpenVPN, a new renegotiation retires the key before the current one.
  lame_.reset();
  auto k = std::make_unique<KeyState>();
  k->keyID = NextKeyID(key_.keyID);
  k->channel.emplace(*key_.channel, k->keyID);
  k->started = now;
  // The server's reset first, so that our own carries its acknowledgement.
  if (serverReset) k->channel->Take(std::move(*serverReset), now);
  (void)k->channel->SendSoftReset(now);
  next_ = std::move(k);
  flushControl(*next_);
}

void Session::routeOtherKey(ControlPacket pkt, Clock::time_point now) {
  const uint8_t id = pkt.keyID & 7;
  if (next_ && id == next_->keyID) {
    // Also the server's own soft reset when both sides started at once:
    // one new key either way.
    next_->channel->Take(std::move(pkt), now);
    if (auto line = next_->channel->DropLine(now)) log(*line);
    return advanceNext();
  }
  // A server starts a key only once the one before is in use on its side:
  // if that is the key we wait to send with, it is ready (its
  // acknowledgement of our key message may have been lost). The server has
  // dropped the key before by now, so waiting would lose what we send.
  if (pkt.op == P_CONTROL_SOFT_RESET_V1 && next_ && next_->data && id == NextKeyID(next_->keyID)) {
    next_->serverSends = true;
    maybeSwitch();
  }
  if (lame_ && id == lame_->keyID) {
    // Its channel still acknowledges what the server resends.
    lame_->channel->Take(std::move(pkt), now);
    return pumpTLS(*lame_);
  }
  // The server's soft reset opens the next key once the current one is in
  // use. Before the first key is up (or while a renegotiation runs), and
  // for any other key id, it is dropped unanswered, and the server sends it
  // again: OpenVPN 2.6 treats a reset ahead of its key alike.
  if (pkt.op == P_CONTROL_SOFT_RESET_V1 && id == NextKeyID(key_.keyID) && phase_ == Phase::Established && !next_) {
    log(fmt::format("key renegotiation: the server started key {}", id));
    return startRenegotiation(std::move(pkt));
  }
  key_.channel->DropOtherKey(id);
}

void Session::advanceNext() {
  if (!next_ || done_->Fired()) return;
  auto& k = *next_;
  if (!k.tls) {
    // TLS starts once the server holds the new key: our reset acknowledged.
    if (!k.channel->AllAcknowledged()) return flushControl(k);
    auto tls = TlsClient::Create(opts_.Tls);
    if (!tls) return keyFailed(k, Error::Prefix("TLS handshake: ", tls.error()));
    k.tls = std::move(*tls);
  }
  pumpTLS(k);
}

Error Session::deriveNextKey(KeyState& key) {
  auto keys = deriveKeys(key);
  if (!keys) return keys.error();
  auto dc = key_.data->Rekeyed(key.keyID, keys->slots);
  if (!dc) return dc.error();
  key.data.emplace(std::move(*dc));
  return {};
}

void Session::maybeSwitch() {
  if (!next_ || !next_->data || done_->Fired()) return;
  if (!next_->channel->AllAcknowledged() && !next_->serverSends) return;
  const auto now = Clock::now();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - next_->started).count();
  auto old = std::make_unique<KeyState>(std::move(key_));
  old->retireAt = now + std::chrono::seconds(cfg_->TranWindow);
  key_ = std::move(*next_);
  next_.reset();
  lame_ = std::move(old);
  renegotiations_++;
  keyInUse(now);
  log(fmt::format("renegotiated key {} in {} ms", key_.keyID, took));
}

KeyState* Session::dataKey(uint8_t keyID) {
  if (key_.data && key_.keyID == keyID) return &key_;
  // The server may send with the new key before we do, and with the old
  // one for a moment after.
  if (next_ && next_->data && next_->keyID == keyID) return next_.get();
  if (lame_ && lame_->data && lame_->keyID == keyID) return lame_.get();
  return nullptr;
}

}  // namespace ovpn
