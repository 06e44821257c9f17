// Establishment of a session: the reset exchange, the TLS handshake over the
// control channel, key method 2, the push request and its reply, then the
// data channel. The reader moves the phase forward as the server's packets
// arrive (control.cpp); the establishing coroutine (handshake) waits for
// each phase and does what comes next.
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

void Session::failPhase(Error e) {
  // A refused login outranks what failed before it: it stops reconnection.
  if (phase_ == Phase::Failed && (phaseErr_.Is(base::ErrAuthFailed()) || !e.Is(base::ErrAuthFailed()))) return;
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
  flushControl(key);
  if (!co_await waitUntil(ctx, [&] { return channel.RemoteKnown(); }, opts_.ResetLimit)) {
    if (done_->Fired()) co_return err_;
    co_return Stopped("no answer to the reset: ");
  }
  log("control channel up, server session " + base::HexEncode(channel.RemoteSession()) +
      (channel.ResentWrappedKey() ? ", the wrapped client key sent again as it asked" : ""));

  // ---- TLS
  // The settings were made by Dial, once for every server it tries.
  auto tls = TlsClient::Create(opts_.Tls);
  if (!tls) co_return Error::Prefix("TLS handshake: ", tls.error());
  key.tls = std::move(*tls);
  phase_ = Phase::Tls;
  pumpTLS(key);  // the client hello, and any bytes that came first
  if (!co_await waitUntil(ctx, [&] { return phase_ != Phase::Tls; })) {
    if (done_->Fired()) co_return Error::Prefix("TLS handshake: ", err_);
    // Also on a cancellation: nothing else would end this wait.
    co_return Stopped("TLS handshake: handshake with " + transport_->Peer() + ": ");
  }
  if (phase_ == Phase::Failed) {
    // Once TLS is up, a failure belongs to the key exchange; the key
    // message (it holds the password) does not go out then.
    if (key.tls->HandshakeDone()) co_return Error::Prefix("key exchange: ", phaseErr_);
    co_return phaseErr_;
  }
  log("TLS up: " + key.tls->Version() + " " + key.tls->CipherSuite());

  // ---- Key exchange
  if (auto err = sendKeyMessage(key)) co_return err;
  flushControl(key);
  readPlaintext(key);
  if (!co_await waitUntil(ctx, [&] { return phase_ != Phase::KeyExchange; })) {
    if (done_->Fired()) co_return Error::Prefix("key exchange: ", err_);
    co_return Stopped("key exchange: ");
  }
  // A failure after the server's key message (AUTH_FAILED in the same
  // read) is the push's to report.
  if (phase_ == Phase::Failed && !key.serverKey) co_return Error::Prefix("key exchange: ", phaseErr_);
  // ---- Push
  auto pushRequest = [&] {
    // A server that pushed its whole reply and closed TLS needs no request.
    if (key.tlsClosed) return Error();
    auto err = key.tls->Write({reinterpret_cast<const uint8_t*>(kPushRequest), sizeof kPushRequest});
    flushControl(key);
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
  // The profile's pull-filter lines decide first what is followed.
  if (auto err = FilterPushed(*cfg_, pushed_)) co_return err;
  const std::string& fallback = cfg_->CipherFallback.empty() ? cfg_->Cipher : cfg_->CipherFallback;
  auto p = ApplyPushedOptions(pushed_, fallback);
  // A token the server hands out stands in for the password when keys are
  // renegotiated; nothing else of the reply is kept.
  TakeAuthToken(pushed_, authToken_, authUser_);
  for (auto& o : pushed_) OPENSSL_cleanse(o.data(), o.size());
  pushed_.clear();
  Local = p.local;
  DNS = p.dns;
  MTU = p.mtu;
  if (!Local) co_return Error::New("the server pushed no ifconfig address");
  // The profile's data-ciphers bound what the server may choose.
  if (p.cipherPushed &&
      std::find(cfg_->DataCiphers.begin(), cfg_->DataCiphers.end(), p.cipher) == cfg_->DataCiphers.end())
    co_return Error::New(fmt::format("the server pushed cipher {}, which the profile's data-ciphers leaves out", p.cipher));
  // The push says how this session's keys are made, the later keys' too.
  ekm_ = p.ekm;
  auto derived = deriveKeys(key);
  if (!derived) co_return derived.error();
  DataKeys& keys = *derived;
  // OpenVPN fragments only datagrams: over TCP the profile's fragment is moot.
  const int64_t fragment = transport_->Stream() ? 0 : cfg_->Fragment;
  auto dc = DataChannel::Create(p.cipher, key.keyID, p.peerID, cfg_->CompLZO, fragment, keys.slots, cfg_->Auth);
  if (!dc) co_return dc.error();
  // The framing the server pushed is what it expects from now on; a tunnel
  // that kept the profile's would come up and carry nothing.
  // A server's tun never yields a packet past its MTU; a compressed one
  // that would is refused rather than given more room.
  dc->SetDecompressLimit(static_cast<size_t>(std::clamp<int64_t>(p.mtu, 576, kMaxDecompressed)));
  if (p.framing)
    dc->SetFraming(*p.framing);
  else if (cfg_->Compress)
    dc->SetFraming(*cfg_->Compress);
  if (p.ping > 0)
    pingEvery_ = std::min<std::chrono::milliseconds>(timing_.ping,
                                                     std::chrono::seconds(std::min(p.ping, kMaxPushedPing)));
  if (p.pingRestart > 0)
    silenceLimit_ = std::max<std::chrono::milliseconds>(
        timing_.silence, std::chrono::seconds(std::min(p.pingRestart, kMaxPushedPing)));
  key.data.emplace(std::move(*dc));
  key.trial = std::make_unique<TrialDecrypt>(keys.block);
  keyInUse(Clock::now());
  log(fmt::format("data channel up: ip {}, cipher {}, peer-id {}, keys from {}, dns {}", Local->to_string(), p.cipher,
                  p.peerID, ekm_ ? "the TLS exporter" : "the PRF", DNSText(DNS)));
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

base::Result<DataKeys> Session::deriveKeys(KeyState& key) {
  if (!ekm_) {
    if (!key.clientKey || !key.serverKey) return Error::New("the key exchange left no key material");
    DataKeys keys =
        DeriveDataKeys(*key.clientKey, *key.serverKey, key.channel->LocalSession(), key.channel->RemoteSession());
    // The key sources are spent: only the derived keys are needed from now on.
    key.clientKey.reset();
    key.serverKey.reset();
    return keys;
  }
  key.clientKey.reset();
  key.serverKey.reset();
  std::array<uint8_t, 256> block;
  if (auto err = key.tls->ExportKeyingMaterial(kEkmLabel, block)) return err;
  DataKeys keys = DataKeysFromBlock(block);
  OPENSSL_cleanse(block.data(), block.size());
  return keys;
}

void Session::onPushMessage(std::string_view m) {
  if (m.size() >= 11 && m.starts_with("AUTH_FAILED")) {
    // A reason, when the server gives one, says more than a guess at the
    // credentials would: "Data channel cipher negotiation failed", say.
    std::string_view reason = m.substr(11);
    if (reason.starts_with(',')) reason.remove_prefix(1);
    reason = base::TrimSpace(reason);
    if (reason.empty())
      failPhase(Error::Wrap(base::ErrAuthFailed().Message() + " (" + std::string(m) + ")", base::ErrAuthFailed()));
    else
      failPhase(Error::Wrap("AUTH_FAILED: the server refused the session: " + std::string(reason),
                            base::ErrAuthFailed()));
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

}  // namespace ovpn
