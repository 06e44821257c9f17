// Establishment of a session: the reset exchange, the TLS handshake over the
// control channel, key method 2, the push request and its reply, then the
// data channel. The reader moves the phase forward as the server's packets
// arrive (pumpTLS, readPlaintext, onMessage); the establishing coroutine
// (handshake) waits for each phase and does what comes next.
#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/text.h"
#include "ovpn/push.h"
#include "ovpn/session.h"

namespace ovpn {

namespace {

using base::Error;

// Plaintext from the server that is not yet a whole message: the key
// message is at most about 256 KiB, control messages are short.
constexpr size_t kMaxPlaintext = 512 * 1024;
// Server messages kept between the push reply and the end of the handshake.
constexpr size_t kMaxEarlyMessages = 16;
// Pushed options, over all continued replies: far beyond any real server's.
constexpr size_t kMaxPushedBytes = 256 * 1024;
// Pushed keepalive settings are taken within these bounds (seconds).
constexpr int64_t kMaxPushedPing = 3600;

constexpr char kPushRequest[] = "PUSH_REQUEST";  // sent with its terminating zero byte

Error Stopped(std::string prefix) {
  return Error::Wrap(std::move(prefix) + base::ErrStoppedAnswering().Message(), base::ErrStoppedAnswering());
}

std::string DNSText(const std::vector<asio::ip::address>& dns) {
  std::string s = "[";
  for (size_t i = 0; i < dns.size(); i++) s += (i ? " " : "") + dns[i].to_string();
  return s + "]";
}

}  // namespace

void Session::notify() {
  if (wake_) wake_->Fire();
}

void Session::failPhase(Error e) {
  if (phase_ == Phase::Failed) return;
  phase_ = Phase::Failed;
  phaseErr_ = std::move(e);
  notify();
}

template <typename Pred>
asio::awaitable<bool> Session::waitUntil(const base::Context& ctx, Pred ready, std::optional<Clock::duration> period) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto done = done_;
  asio::steady_timer t(ex_);
  if (period)
    t.expires_after(*period);
  else
    t.expires_at(Clock::time_point::max());
  while (true) {
    if (ready()) co_return true;
    if (done->Fired() || ctx.Done()) co_return false;
    if (period && Clock::now() >= t.expiry()) co_return false;
    // A signal, not an event: progress made before the wait starts is not lost.
    auto wake = wake_ = base::Signal::Create(ex_);
    co_await (wake->Wait() || ctx.Wait() || done->Wait() || t.async_wait(base::use_nothrow));
  }
}

asio::awaitable<Error> Session::handshake(base::Context ctx) {
  auto& key = key_;
  auto& channel = *key.channel;
  channel.SendHardReset(Clock::now());
  flushControl();
  if (!co_await waitUntil(ctx, [&] { return channel.RemoteKnown(); })) {
    if (done_->Fired()) co_return err_;
    co_return Stopped("no answer to the reset: ");
  }
  log("control channel up, server session " + base::HexEncode(channel.RemoteSession()));

  // ---- TLS
  auto settings = TlsSettings::Create(*cfg_, opts_.Logf);
  if (!settings) co_return Error::Prefix("TLS handshake: ", settings.error());
  auto tls = TlsClient::Create(*settings);
  if (!tls) co_return Error::Prefix("TLS handshake: ", tls.error());
  key.tls = std::move(*tls);
  phase_ = Phase::Tls;
  pumpTLS();  // the client hello, and any bytes that came first
  if (!co_await waitUntil(ctx, [&] { return phase_ != Phase::Tls; })) {
    if (done_->Fired()) co_return Error::Prefix("TLS handshake: ", err_);
    // Also on a cancellation: nothing else would end this wait.
    co_return Stopped("TLS handshake: handshake with " + transport_->Peer() + ": ");
  }
  if (phase_ == Phase::Failed) co_return phaseErr_;
  log("TLS up: " + key.tls->Version() + " " + key.tls->CipherSuite());

  // ---- Key exchange
  auto ks = KeySource::Create();
  if (!ks) co_return ks.error();
  key.clientKey = *ks;
  {
    auto msg = ClientKeyMessage(*ks, OptionsString(*cfg_), cfg_->Username, cfg_->Password, PeerInfo());
    if (!msg) co_return msg.error();
    auto err = key.tls->Write(*msg);
    OPENSSL_cleanse(msg->data(), msg->size());  // it holds the password and the pre-master secret
    if (err) co_return err;
  }
  flushControl();
  readPlaintext();
  if (!co_await waitUntil(ctx, [&] { return phase_ != Phase::KeyExchange; })) {
    if (done_->Fired()) co_return Error::Prefix("key exchange: ", err_);
    co_return Stopped("key exchange: ");
  }
  // A failure after the server's key message (AUTH_FAILED in the same
  // read) is the push's to report.
  if (phase_ == Phase::Failed && !key.serverKey) co_return Error::Prefix("key exchange: ", phaseErr_);
  DataKeys keys = DeriveDataKeys(*key.clientKey, *key.serverKey, channel.LocalSession(), channel.RemoteSession());
  // The key sources are spent: only the derived keys are needed from now on.
  key.clientKey.reset();
  key.serverKey.reset();

  // ---- Push
  auto pushRequest = [&] {
    auto err = key.tls->Write({reinterpret_cast<const uint8_t*>(kPushRequest), sizeof kPushRequest});
    flushControl();
    return err;
  };
  if (auto err = pushRequest()) co_return err;
  while (true) {
    if (phase_ == Phase::Failed) {
      if (phaseErr_.Is(base::ErrAuthFailed())) co_return phaseErr_;
      co_return Error::Prefix("waiting for PUSH_REPLY: ", phaseErr_);
    }
    if (phase_ == Phase::Configuring) break;
    if (done_->Fired()) co_return Error::Prefix("waiting for PUSH_REPLY: ", err_);
    if (ctx.Done()) co_return Stopped("no PUSH_REPLY: ");
    bool ready = co_await waitUntil(ctx, [&] { return phase_ != Phase::Push; }, timing_.pushRetry);
    if (!ready && !ctx.Done() && !done_->Fired()) (void)pushRequest();
  }
  log("push: " + PushLogText(pushed_));

  // ---- The data channel
  auto p = ApplyPushedOptions(pushed_, cfg_->Cipher);
  // The reply may hold a reusable credential (auth-token): keep none of it.
  for (auto& o : pushed_) OPENSSL_cleanse(o.data(), o.size());
  pushed_.clear();
  Local = p.local;
  DNS = p.dns;
  MTU = p.mtu;
  if (!Local) co_return Error::New("the server pushed no ifconfig address");
  auto dc = DataChannel::Create(p.cipher, key.keyID, p.peerID, cfg_->CompLZO, cfg_->Fragment, keys.slots);
  if (!dc) co_return dc.error();
  // The framing the server pushed is what it expects from now on; a tunnel
  // that kept the profile's would come up and carry nothing.
  if (p.framing) dc->SetFraming(*p.framing);
  if (p.ping > 0)
    pingEvery_ = std::min<std::chrono::milliseconds>(timing_.ping,
                                                     std::chrono::seconds(std::min(p.ping, kMaxPushedPing)));
  if (p.pingRestart > 0)
    silenceLimit_ = std::max<std::chrono::milliseconds>(
        timing_.silence, std::chrono::seconds(std::min(p.pingRestart, kMaxPushedPing)));
  key.data.emplace(std::move(*dc));
  key.trial = std::make_unique<TrialDecrypt>(keys.block);
  log(fmt::format("data channel up: ip {}, cipher {}, peer-id {}, dns {}", Local->to_string(), p.cipher, p.peerID,
                  DNSText(DNS)));
  phase_ = Phase::Established;
  // Messages that came after the reply: from now on RESTART, HALT and
  // AUTH_FAILED end the session.
  auto early = std::move(early_);
  early_.clear();
  for (const auto& m : early) {
    if (done_->Fired()) break;
    onRuntimeMessage(m);
  }
  co_return Error();
}

// ---- What the reader hands establishment -------------------------------------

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
  while (true) {
    auto r = key.tls->Read(buf);
    if (!r || plain.size() + (r ? *r : 0) > kMaxPlaintext) {
      Error e = r ? Error::New("server message too long") : r.error();
      // After establishment the data channel no longer needs TLS.
      if (phase_ == Phase::Established) {
        key.tlsClosed = true;
        log("control channel: " + e.Message());
      } else {
        failPhase(e);
      }
      OPENSSL_cleanse(buf, sizeof buf);
      OPENSSL_cleanse(plain.data(), plain.size());
      plain.clear();
      key.scanned = 0;
      notify();
      return;
    }
    if (*r == 0) break;
    plain.insert(plain.end(), buf, buf + *r);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (phase_ == Phase::KeyExchange) {
    auto k = ParseServerKeyMessage(plain);
    if (!k) return failPhase(k.error());
    if (k->consumed == 0) return;
    key.serverKey = *k->source;
    OPENSSL_cleanse(plain.data(), k->consumed);
    plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(k->consumed));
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
  OPENSSL_cleanse(plain.data(), start);  // messages may carry an auth-token
  plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(start));
  key.scanned = plain.size();
}

void Session::onMessage(std::string_view m) {
  switch (phase_) {
    case Phase::Push: return onPushMessage(m);
    case Phase::Configuring:
      if (early_.size() < kMaxEarlyMessages) early_.emplace_back(m);
      return;
    case Phase::Established: return onRuntimeMessage(m);
    case Phase::Reset:
    case Phase::Tls:
    case Phase::KeyExchange:
    case Phase::Failed: return;
  }
}

void Session::onPushMessage(std::string_view m) {
  if (m.size() >= 11 && m.starts_with("AUTH_FAILED")) {
    failPhase(Error::Wrap(base::ErrAuthFailed().Message() + " (" + std::string(m) + ")", base::ErrAuthFailed()));
  } else if (m.size() >= 10 && m.starts_with("PUSH_REPLY")) {
    pushedBytes_ += m.size();
    if (pushedBytes_ > kMaxPushedBytes) {
      failPhase(Error::New("the push reply is too long"));
    } else if (!AddPushReply(m, pushed_)) {
      phase_ = Phase::Configuring;
      notify();
    }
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
