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

void Session::pumpTLS() {
  auto& key = key_;
  if (!key.tls || key.tlsClosed || done_->Fired()) return;
  auto in = key.channel->ReadAll();
  if (!in.empty()) key.tls->Receive(in);
  if (phase_ == Phase::Tls) {
    auto r = key.tls->Handshake();
    if (!r) {
      failPhase(Error::Prefix("TLS handshake: ", r.error()));
      flushControl();  // the alert, if any
      return;
    }
    if (!*r) return flushControl();
    phase_ = Phase::KeyExchange;
    notify();
  }
  readPlaintext();
  flushControl();
}

void Session::readPlaintext() {
  auto& key = key_;
  if (!key.tls || !key.tls->HandshakeDone() || key.tlsClosed || phase_ == Phase::Failed) return;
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
  takeMessages();
  if (!ended) return;
  // Once the push reply is complete the data channel no longer needs TLS.
  if (phase_ == Phase::Configuring || phase_ == Phase::Established) {
    key.tlsClosed = true;
    log("control channel: " + ended.Message());
  } else {
    failPhase(ended);
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  plain.clear();
  key.scanned = 0;
  notify();
}

void Session::takeMessages() {
  auto& key = key_;
  auto& plain = key.plain;
  if (phase_ == Phase::KeyExchange) {
    auto k = ParseServerKeyMessage(plain);
    if (!k) return failPhase(k.error());
    if (k->consumed == 0) return;
    key.serverKey = *k->source;
    base::EraseFront(plain, k->consumed);
    key.scanned = 0;
    phase_ = Phase::Push;
    notify();
  }
  // Bytes before `scanned` hold no zero byte: a message is only looked for
  // in what came since.
  size_t start = 0;
  for (size_t i = key.scanned; i < plain.size() && !done_->Fired(); i++) {
    if (plain[i] != 0) continue;
    auto m = base::TrimSpace({reinterpret_cast<const char*>(plain.data()) + start, i - start});
    start = i + 1;
    if (!m.empty()) onMessage(m);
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
  if (m.starts_with("RESTART") || m.starts_with("HALT") || m.starts_with("AUTH_FAILED"))
    fail(Error::New("server: " + std::string(m)));
}

void Session::flushControl() {
  auto& key = key_;
  if (done_->Fired() || !key.channel) return;
  if (key.tls && key.tls->HasOutput()) {
    auto out = key.tls->TakeOutput();
    auto r = key.channel->Write(out, Clock::now());
    if (!r) return fail(r.error());
  }
  for (auto& d : key.channel->TakeDatagrams()) transport_->Send(d.data(), d.size());
}

}  // namespace ovpn
