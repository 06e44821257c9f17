// The control channel's traffic over a session's whole life: TLS bytes
// between the reliable channel and the TLS client, the server's plaintext
// cut into messages, and each message handed on by the establishment phase.
#include <algorithm>

#include <openssl/crypto.h>

#include "base/text.h"
#include "ovpn/session.h"

namespace ovpn {

namespace {

using base::Error;

// Plaintext from the server that is not yet a whole message: the key
// message is at most about 256 KiB, control messages are short.
constexpr size_t kMaxPlaintext = 512 * 1024;
// Server messages kept between the push reply and the end of the handshake.
constexpr size_t kMaxEarlyMessages = 16;

}  // namespace

void Session::notify() {
  if (wake_) wake_->Fire();
}

void Session::pumpTLS(KeyState& key) {
  if (!key.tls || key.tlsClosed || done_->Fired()) return;
  auto in = key.channel->ReadAll();
  if (!in.empty()) key.tls->Receive(in);
  if (!key.tls->HandshakeDone()) {
    auto r = key.tls->Handshake();
    if (!r) {
      keyFailed(key, Error::Prefix("TLS handshake: ", r.error()));
      flushControl(key);  // the alert, if any
      return;
    }
    if (!*r) return flushControl(key);
    if (establishing(key)) {
      phase_ = Phase::KeyExchange;
      notify();
    } else if (auto err = sendKeyMessage(key)) {
      // A new key's exchange follows at once: nothing waits for it.
      return keyFailed(key, err);
    }
  }
  readPlaintext(key);
  flushControl(key);
}

base::Error Session::sendKeyMessage(KeyState& key) {
  auto ks = KeySource::Create();
  if (!ks) return ks.error();
  key.clientKey = *ks;
  // After a renegotiation the server's token stands in for the password.
  const std::string_view user = authUser_.empty() ? std::string_view(cfg_->Username) : std::string_view(authUser_);
  const std::string_view pass = authToken_.empty() ? std::string_view(cfg_->Password) : std::string_view(authToken_);
  auto msg = ClientKeyMessage(*ks, OptionsString(*cfg_), user, pass, PeerInfo(*cfg_));
  if (!msg) return msg.error();
  auto err = key.tls->Write(*msg);
  OPENSSL_cleanse(msg->data(), msg->size());  // it holds the password and the pre-master secret
  return err;
}

void Session::readPlaintext(KeyState& key) {
  if (!key.tls || !key.tls->HandshakeDone() || key.tlsClosed) return;
  if (establishing(key) && phase_ == Phase::Failed) return;
  auto& plain = key.plain;
  uint8_t buf[4096];
  // The TLS session may end in the same read as the messages before it:
  // those still count (a push reply followed by the server's close).
  Error ended;
  while (true) {
    auto r = key.tls->Read(buf);
    if (!r) {
      ended = r.error();
      break;
    }
    if (*r == 0) break;
    if (plain.size() + *r > kMaxPlaintext) {
      ended = Error::New("server message too long");
      break;
    }
    plain.insert(plain.end(), buf, buf + *r);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  takeMessages(key);
  if (!ended) return;
  // Once the push reply is complete (or a new key is derived) the data
  // channel no longer needs TLS.
  const bool inUse = establishing(key) ? phase_ == Phase::Configuring || phase_ == Phase::Established
                                       : key.data.has_value();
  if (inUse) {
    key.tlsClosed = true;
    log("control channel: " + ended.Message());
  } else {
    keyFailed(key, ended);
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  plain.clear();
  key.scanned = 0;
  notify();
}

void Session::takeMessages(KeyState& key) {
  auto& plain = key.plain;
  // The first key's server message is read from the start of TLS, as
  // before any message of ours; a later key's once ours is out.
  if (establishing(key) ? phase_ == Phase::KeyExchange : key.clientKey && !key.serverKey) {
    auto k = ParseServerKeyMessage(plain);
    if (!k) return keyFailed(key, k.error());
    if (k->consumed == 0) return;
    key.serverKey = *k->source;
    base::EraseFront(plain, k->consumed);
    key.scanned = 0;
    if (establishing(key)) {
      phase_ = Phase::Push;
      notify();
    } else if (auto err = deriveNextKey(key)) {
      return keyFailed(key, err);
    }
  }
  // Bytes before `scanned` hold no zero byte: a message is only looked for
  // in what came since.
  size_t start = 0;
  for (size_t i = key.scanned; i < plain.size() && !done_->Fired(); i++) {
    if (plain[i] != 0) continue;
    auto m = base::TrimSpace({reinterpret_cast<const char*>(plain.data()) + start, i - start});
    start = i + 1;
    if (m.empty()) continue;
    if (establishing(key))
      onMessage(m);
    else
      onRuntimeMessage(m);
  }
  start = std::min(start, plain.size());
  base::EraseFront(plain, start);  // messages may carry an auth-token
  key.scanned = plain.size();
}

void Session::onMessage(std::string_view m) {
  switch (phase_) {
    case Phase::Push: return onPushMessage(m);
    case Phase::Configuring:
      if (early_.size() < kMaxEarlyMessages) early_.emplace_back(m);
      return;
    case Phase::Established: return onRuntimeMessage(m);
    case Phase::Failed:
      if (m.size() >= 11 && m.starts_with("AUTH_FAILED")) onPushMessage(m);
      return;
    case Phase::Reset:
    case Phase::Tls:
    case Phase::KeyExchange: return;
  }
}

void Session::onRuntimeMessage(std::string_view m) {
  // The engine reconnects (an expired token then gives way to the
  // password); the server's words must not decide the error's code.
  if (m.starts_with("RESTART") || m.starts_with("HALT") || m.starts_with("AUTH_FAILED"))
    return fail(Error::Of(base::ErrorKind::StartFailed, "server: " + std::string(m)));
  // A server that hands out tokens renews the token after a renegotiation
  // with a reply that carries only that; the profile's pull-filter lines
  // hold for it as for the first reply (one that rejects leaves it unused).
  if (m.starts_with("PUSH_REPLY")) {
    PushOptions renewed;
    AddPushReply(m, renewed);
    if (!FilterPushed(*cfg_, renewed)) TakeAuthToken(renewed, authToken_, authUser_);
    for (auto& o : renewed) OPENSSL_cleanse(o.data(), o.size());
  }
}

void Session::flushControl(KeyState& key) {
  if (done_->Fired() || !key.channel) return;
  if (key.tls && key.tls->HasOutput()) {
    auto out = key.tls->TakeOutput();
    auto r = key.channel->Write(out, Clock::now());
    if (!r) return fail(r.error());
  }
  for (auto& d : key.channel->TakeDatagrams()) transport_->Send(d.data(), d.size());
}

}  // namespace ovpn
