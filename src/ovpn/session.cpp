#include "ovpn/session.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/net.h"
#include "base/text.h"
#include "ovpn/push.h"
#include "ovpn/tls_auth.h"

namespace ovpn {

namespace {

using base::Error;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr size_t kDatagramMax = 65536;
// Staged data packets leave in one system call: at most this many bytes
// and datagrams (the limits of segmentation offload).
constexpr size_t kStagedMax = 65000;
constexpr size_t kMaxSegments = 64;
// Datagrams waiting for room in the socket; beyond this they are dropped,
// as a full link would.
constexpr size_t kMaxWaitingBytes = 4 << 20;
// Plaintext from the server that is not yet a whole message: the key
// message is at most about 256 KiB, control messages are short.
constexpr size_t kMaxPlaintext = 512 * 1024;
// Server messages kept between the push reply and the end of the handshake.
constexpr size_t kMaxEarlyMessages = 16;
// Pushed options, over all continued replies: far beyond any real server's.
constexpr size_t kMaxPushedBytes = 256 * 1024;
// Pushed keepalive settings are taken within these bounds (seconds).
constexpr int64_t kMaxPushedPing = 3600;
// Least time between two lines about dropped data packets.
constexpr auto kDataDropLineInterval = std::chrono::seconds(10);

constexpr char kPushRequest[] = "PUSH_REQUEST";  // sent with its terminating zero byte

Error Stopped(std::string prefix) {
  return Error::Wrap(std::move(prefix) + base::ErrStoppedAnswering().Message(), base::ErrStoppedAnswering());
}

std::string DNSText(const std::vector<asio::ip::address>& dns) {
  std::string s = "[";
  for (size_t i = 0; i < dns.size(); i++) s += (i ? " " : "") + dns[i].to_string();
  return s + "]";
}

asio::awaitable<base::Result<udp::endpoint>> ResolveUDP4(std::shared_ptr<udp::resolver> r, std::string host,
                                                        std::string port) {
  auto [ec, res] = co_await r->async_resolve(udp::v4(), host, port, base::use_nothrow);
  if (ec) co_return Error::New("udp: resolve " + base::JoinHostPort(host, port) + ": " + base::Reason(ec));
  for (const auto& e : res)
    if (e.endpoint().address().is_v4()) co_return e.endpoint();
  co_return Error::New("udp: resolve " + base::JoinHostPort(host, port) + ": no IPv4 address");
}

}  // namespace

const base::Error& ErrNotReady() {
  static const Error e = Error::New("tunnel not ready");
  return e;
}

Session::Session(asio::any_io_executor ex, std::shared_ptr<const Config> cfg, Options opts, SessionTiming timing)
    : ex_(ex),
      cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      timing_(timing),
      sock_(ex),
      openBuf_(new uint8_t[kDatagramMax]),
      staged_(new uint8_t[kStagedMax]),
      pingEvery_(timing.ping),
      silenceLimit_(timing.silence),
      done_(base::Signal::Make(ex)) {}

Session::~Session() { OPENSSL_cleanse(keyBlock_.data(), keyBlock_.size()); }

void Session::log(const std::string& line) const {
  if (opts_.Logf) opts_.Logf(line);
}

void Session::notify() {
  if (wake_) wake_->Fire();
}

void Session::fail(Error e) {
  if (done_->Fired()) return;
  err_ = std::move(e);
  done_->Fire();
  sock_.Close();
  waiting_.clear();
  if (drained_) drained_->Fire();
  notify();
}

void Session::leave(Error e) {
  // The server holds a client's place (its address, a slot under
  // max-clients) until it hears the client leave or its own time-out ends;
  // a proxy that sleeps and wakes, or reconnects, would otherwise pile up
  // places. One datagram, ahead of what waits for room (dropped anyway).
  if (data_ && !done_->Fired()) {
    waiting_.clear();
    seal(occExit);
    flushStaged();
  }
  fail(std::move(e));
}

void Session::Close() { leave(Error::New("closed")); }

asio::awaitable<base::Result<std::shared_ptr<Session>>> Session::Dial(base::Context ctx,
                                                                      std::shared_ptr<const Config> cfg, Options opts,
                                                                      SessionTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  std::string host = opts.Remote.empty() ? cfg->Remote : opts.Remote;
  std::string port = std::to_string(opts.Port != 0 ? opts.Port : cfg->Port);
  auto resolver = std::make_shared<udp::resolver>(ex);
  auto to = co_await base::Race(ctx, ResolveUDP4(resolver, host, port));
  resolver->cancel();
  if (!to) co_return to.error();

  auto s = std::make_shared<Session>(ex, cfg, std::move(opts), timing);
  if (auto err = s->sock_.Connect(*to)) co_return err;
  s->server_ = *to;
  s->serverText_ = base::JoinHostPort(to->address().to_string(), std::to_string(to->port()));
  auto auth = newTLSAuth(cfg->TLSAuth, cfg->KeyDir, cfg->Auth, static_cast<uint32_t>(std::time(nullptr)));
  if (!auth) {
    s->sock_.Close();
    co_return auth.error();
  }
  SessionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1)
    co_return Error::New("random source failed");
  s->channel_.emplace(id, std::move(*auth));
  s->lastRecv_ = Clock::now();
  s->lastRecvWall_ = std::chrono::system_clock::now();

  base::Spawn(ex, s->readLoop(s));
  base::Spawn(ex, s->retransmitLoop(s));
  // The tasks hold the session until it ends: a Dial abandoned half-way
  // (its coroutine destroyed) must end it too.
  struct EndUnlessKept {
    std::shared_ptr<Session> s;
    ~EndUnlessKept() {
      if (s) s->Close();
    }
  } guard{s};
  auto hctx = ctx.WithTimeout(timing.handshake);
  auto err = co_await s->handshake(hctx);
  hctx.Cancel();
  if (err) {
    s->fail(err);
    co_return err;
  }
  base::Spawn(ex, s->keepalive(s));
  guard.s.reset();
  co_return s;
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
    auto wake = wake_ = base::Signal::Make(ex_);
    co_await (wake->Wait() || ctx.Wait() || done->Wait() || t.async_wait(base::use_nothrow));
  }
}

asio::awaitable<Error> Session::handshake(base::Context ctx) {
  channel_->sendHardReset(Clock::now());
  flushControl();
  if (!co_await waitUntil(ctx, [&] { return channel_->remoteKnown(); })) {
    if (done_->Fired()) co_return err_;
    co_return Stopped("no answer to the reset: ");
  }
  log("control channel up, server session " + base::HexEncode(channel_->remote()));

  auto settings = tlsConfig(*cfg_, opts_.Logf);
  if (!settings) co_return Error::Prefix("TLS handshake: ", settings.error());
  auto tls = TLSClient::New(*settings);
  if (!tls) co_return Error::Prefix("TLS handshake: ", tls.error());
  tls_ = std::move(*tls);
  pumpTLS();  // the client hello, and any bytes that came first
  if (!co_await waitUntil(ctx, [&] { return tlsUp_ || bool(tlsErr_); })) {
    if (done_->Fired()) co_return Error::Prefix("TLS handshake: ", err_);
    // Also on a cancellation: nothing else would end this wait.
    co_return Stopped("TLS handshake: handshake with " + serverText_ + ": ");
  }
  if (tlsErr_) co_return tlsErr_;
  log("TLS up: " + tls_->Version() + " " + tls_->CipherSuite());

  auto ks = newClientKeySource();
  if (!ks) co_return ks.error();
  {
    auto msg = clientKeyMessage(*ks, optionsString(*cfg_), cfg_->Username, cfg_->Password, peerInfo());
    if (!msg) co_return msg.error();
    auto err = tls_->Write(*msg);
    OPENSSL_cleanse(msg->data(), msg->size());  // it holds the password and the pre-master secret
    if (err) co_return err;
  }
  flushControl();
  readPlaintext();
  if (!co_await waitUntil(ctx, [&] { return serverKey_.has_value() || bool(readerErr_); })) {
    if (done_->Fired()) co_return Error::Prefix("key exchange: ", err_);
    co_return Stopped("key exchange: ");
  }
  if (!serverKey_) co_return Error::Prefix("key exchange: ", readerErr_);
  dataKeys keys = deriveDataKeys(*ks, *serverKey_, channel_->session(), channel_->remote());
  keyBlock_ = keys.block;

  auto pushRequest = [&] {
    auto err = tls_->Write({reinterpret_cast<const uint8_t*>(kPushRequest), sizeof kPushRequest});
    flushControl();
    return err;
  };
  if (auto err = pushRequest()) co_return err;
  while (true) {
    if (!authFailed_.empty())
      co_return Error::Wrap(base::ErrAuthFailed().Message() + " (" + authFailed_ + ")", base::ErrAuthFailed());
    if (pushComplete_) break;
    if (readerErr_) co_return Error::Prefix("waiting for PUSH_REPLY: ", readerErr_);
    if (done_->Fired()) co_return Error::Prefix("waiting for PUSH_REPLY: ", err_);
    if (ctx.Done()) co_return Stopped("no PUSH_REPLY: ");
    bool ready = co_await waitUntil(
        ctx, [&] { return pushComplete_ || !authFailed_.empty() || bool(readerErr_); }, timing_.pushRetry);
    if (!ready && !ctx.Done() && !done_->Fired()) (void)pushRequest();
  }
  log("push: " + pushLogText(pushed_));

  auto p = applyPushedOptions(pushed_, cfg_->Cipher);
  // The reply may hold a reusable credential (auth-token): keep none of it.
  for (auto& o : pushed_) OPENSSL_cleanse(o.data(), o.size());
  pushed_.clear();
  Local = p.local;
  DNS = p.dns;
  MTU = p.mtu;
  if (!Local) co_return Error::New("the server pushed no ifconfig address");
  auto dc = newDataChannel(p.cipher, 0, p.peerID, cfg_->CompLZO, cfg_->Fragment, keys.slots);
  if (!dc) co_return dc.error();
  // The framing the server pushed is what it expects from now on; a tunnel
  // that kept the profile's would come up and carry nothing.
  if (p.framing) dc->setFraming(*p.framing);
  if (p.ping > 0)
    pingEvery_ = std::min<std::chrono::milliseconds>(timing_.ping,
                                                     std::chrono::seconds(std::min(p.ping, kMaxPushedPing)));
  if (p.pingRestart > 0)
    silenceLimit_ = std::max<std::chrono::milliseconds>(
        timing_.silence, std::chrono::seconds(std::min(p.pingRestart, kMaxPushedPing)));
  data_.emplace(std::move(*dc));
  log(fmt::format("data channel up: ip {}, cipher {}, peer-id {}, dns {}", Local->to_string(), p.cipher, p.peerID,
                  DNSText(DNS)));
  established_ = true;
  // Messages that came after the reply: from now on RESTART, HALT and
  // AUTH_FAILED end the session.
  auto early = std::move(early_);
  early_.clear();
  for (const auto& m : early) {
    if (done_->Fired()) break;
    onMessage(m);
  }
  co_return Error();
}

// ---- Receiving ---------------------------------------------------------------

asio::awaitable<void> Session::readLoop(std::shared_ptr<Session> self) {
  while (!done_->Fired()) {
    // What waits comes in batches, without a read that finds nothing; the
    // wait for more starts only once the socket is drained (it wakes on
    // new datagrams), and a full batch yields to the loop before the next.
    int got = sock_.ReceiveWaiting([this](const uint8_t* d, size_t len, const udp::endpoint&) {
      if (!done_->Fired()) handleDatagram(d, len);
    });
    if (done_->Fired()) break;
    if (auto e = sock_.TakeError()) {
      fail(Error::Prefix("udp: ", Error::New(base::Reason(e))));
      break;
    }
    if (got == base::UdpSocket::kBatch) {
      co_await asio::post(sock_.Socket().get_executor(), asio::use_awaitable);
      continue;
    }
    auto [ec] = co_await sock_.Socket().async_wait(udp::socket::wait_read, base::use_nothrow);
    if (done_->Fired()) break;
    if (ec) {
      fail(Error::Prefix("udp: ", Error::New(base::Reason(ec))));
      break;
    }
  }
}

void Session::handleDatagram(const uint8_t* d, size_t n) {
  BytesIn += n;
  if (tapForTest) tapForTest({d, n});
  if (n == 0) return;
  const uint8_t op = d[0] >> 3;
  if (op == P_DATA_V1 || op == P_DATA_V2) return handleData(d, n);
  const auto now = Clock::now();
  auto r = channel_->receive({d, n}, now);
  if (r.authentic) {
    lastRecv_ = now;
    lastRecvWall_ = std::chrono::system_clock::now();
  }
  if (auto line = channel_->dropLine(now)) log(*line);
  if (r.softReset) return leave(ErrRenegotiation());
  if (r.remoteLearned) notify();
  if (r.tlsBytes > 0) pumpTLS();
  flushControl();
}

void Session::handleData(const uint8_t* d, size_t n) {
  if (!data_) return;
  auto opened = data_->open({d, n}, {openBuf_.get(), kDatagramMax});
  if (!opened) {
    if (!opts_.Inbound) return;
    if (!debugOnce_) {
      debugOnce_ = true;
      log("decrypt failed, " + debugTry(keyBlock_, {d, n}));
    }
    dataDropped(opened.error());
    return;
  }
  if (!opened->has_value()) return;  // a replay
  // Only a packet that authenticates shows the server is alive.
  lastRecv_ = Clock::now();
  lastRecvWall_ = std::chrono::system_clock::now();
  if (!opts_.Inbound) return;
  auto ip = data_->unframe(**opened);
  if (!ip) return dataDropped(ip.error());
  if (!ip->has_value()) return;
  opts_.Inbound(**ip);
}

void Session::dataDropped(const Error& e) {
  // Anyone who can send from the server's address can send garbage; one
  // line per packet would flood the event stream, which the parent reads.
  dataDrops_++;
  dataDropErr_ = e;
  dataDropLine(Clock::now());
}

void Session::dataDropLine(Clock::time_point now) {
  if (dataDrops_ == 0 || (lastDataLine_ && now - *lastDataLine_ < kDataDropLineInterval)) return;
  if (dataDrops_ == 1)
    log("dropped data packet: " + dataDropErr_.Message());
  else
    log(fmt::format("dropped {} data packets, the last: {}", dataDrops_, dataDropErr_.Message()));
  dataDrops_ = 0;
  lastDataLine_ = now;
}

void Session::pumpTLS() {
  if (!tls_ || tlsDead_ || done_->Fired()) return;
  auto in = channel_->ReadAll();
  if (!in.empty()) tls_->Receive(in);
  if (!tlsUp_) {
    if (tlsErr_) return;
    auto r = tls_->Handshake();
    if (!r) {
      tlsErr_ = Error::Prefix("TLS handshake: ", r.error());
      flushControl();  // the alert, if any
      notify();
      return;
    }
    if (!*r) return flushControl();
    tlsUp_ = true;
    notify();
  }
  readPlaintext();
  flushControl();
}

void Session::readPlaintext() {
  if (!tlsUp_ || tlsDead_ || readerErr_) return;
  uint8_t buf[4096];
  while (true) {
    auto r = tls_->Read(buf);
    if (!r || plain_.size() + (r ? *r : 0) > kMaxPlaintext) {
      Error e = r ? Error::New("server message too long") : r.error();
      // After establishment the data channel no longer needs TLS.
      if (established_) {
        tlsDead_ = true;
        log("control channel: " + e.Message());
      } else {
        readerErr_ = e;
      }
      OPENSSL_cleanse(buf, sizeof buf);
      OPENSSL_cleanse(plain_.data(), plain_.size());
      plain_.clear();
      scanned_ = 0;
      notify();
      return;
    }
    if (*r == 0) break;
    plain_.insert(plain_.end(), buf, buf + *r);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  if (!serverKey_) {
    auto k = parseServerKeyMessage(plain_);
    if (!k) {
      readerErr_ = k.error();
      notify();
      return;
    }
    if (k->consumed == 0) return;
    serverKey_ = *k->source;
    OPENSSL_cleanse(plain_.data(), k->consumed);
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(k->consumed));
    scanned_ = 0;
    notify();
  }
  // Bytes before scanned_ hold no zero byte: a message is only looked for
  // in what came since.
  size_t start = 0;
  for (size_t i = scanned_; i < plain_.size() && !done_->Fired(); i++) {
    if (plain_[i] != 0) continue;
    auto m = base::TrimSpace({reinterpret_cast<const char*>(plain_.data()) + start, i - start});
    start = i + 1;
    if (!m.empty()) onMessage(m);
  }
  start = std::min(start, plain_.size());
  OPENSSL_cleanse(plain_.data(), start);  // messages may carry an auth-token
  plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(start));
  scanned_ = plain_.size();
}

void Session::onMessage(std::string_view m) {
  if (established_) {
    if (m.starts_with("RESTART") || m.starts_with("HALT") || m.starts_with("AUTH_FAILED"))
      fail(Error::New("server: " + std::string(m)));
    return;
  }
  if (pushComplete_) {
    if (early_.size() < kMaxEarlyMessages) early_.emplace_back(m);
    return;
  }
  if (m.size() >= 11 && m.starts_with("AUTH_FAILED")) {
    if (authFailed_.empty()) authFailed_ = std::string(m);
    notify();
  } else if (m.size() >= 10 && m.starts_with("PUSH_REPLY")) {
    pushedBytes_ += m.size();
    if (pushedBytes_ > kMaxPushedBytes) {
      if (!readerErr_) readerErr_ = Error::New("the push reply is too long");
    } else if (!addPushReply(m, pushed_)) {
      pushComplete_ = true;
    }
    notify();
  }
}

// ---- Sending -----------------------------------------------------------------

void Session::flushControl() {
  if (done_->Fired() || !channel_) return;
  if (tls_ && tls_->HasOutput()) {
    auto out = tls_->TakeOutput();
    auto r = channel_->Write(out, Clock::now());
    if (!r) return fail(r.error());
  }
  for (auto& d : channel_->takeDatagrams()) send(d.data(), d.size(), d.size());
}

asio::awaitable<void> Session::retransmitLoop(std::shared_ptr<Session> self) {
  using namespace asio::experimental::awaitable_operators;
  auto done = done_;
  asio::steady_timer t(ex_);
  while (!done->Fired()) {
    t.expires_after(reliableChannel::kTick);
    co_await (t.async_wait(base::use_nothrow) || done->Wait());
    if (done->Fired()) break;
    const auto now = Clock::now();
    channel_->tick(now);
    if (auto line = channel_->dropLine(now)) log(*line);
    dataDropLine(now);
    flushControl();
  }
}

asio::awaitable<void> Session::keepalive(std::shared_ptr<Session> self) {
  using namespace asio::experimental::awaitable_operators;
  auto done = done_;
  asio::steady_timer t(ex_);
  auto next = Clock::now();
  while (!done->Fired()) {
    next += timing_.keepaliveTick;
    t.expires_at(next);
    co_await (t.async_wait(base::use_nothrow) || done->Wait());
    if (done->Fired()) break;
    const auto now = Clock::now();
    if (now - lastRecv_ > silenceLimit_) {
      leave(base::ErrStoppedAnswering());
      break;
    }
    if (data_ && now - lastSend_ > pingEvery_) {
      seal(pingPayload);
      flushStaged();
      pings_++;
    }
  }
}

base::Error Session::WritePacket(std::span<const uint8_t> ip) {
  if (!data_) return ErrNotReady();
  if (done_->Fired()) return err_;
  seal(ip);
  flushStaged();
  return {};
}

base::Error Session::WritePackets(std::span<const base::Packet> packets) {
  if (!data_) return ErrNotReady();
  if (done_->Fired()) return err_;
  for (const auto& p : packets) {
    seal(p);
    if (done_->Fired()) break;
  }
  flushStaged();
  return {};
}

void Session::seal(std::span<const uint8_t> ip) {
  auto frames = data_->frame(ip);
  if (!frames) return;  // more than the fragments allow: dropped, as an oversized packet on a link
  for (const auto& f : *frames) {
    const size_t n = data_->sealedSize(f);
    if (n > kStagedMax) {
      flushStaged();
      std::vector<uint8_t> one(n);
      auto r = data_->seal(f, one);
      if (!r) return fail(r.error());
      send(one.data(), *r, *r);
      continue;
    }
    // A run holds equal-sized datagrams; a shorter one ends it.
    if (stagedCount_ && (stagedEnded_ || n > stagedSeg_ || stagedCount_ == kMaxSegments || stagedLen_ + n > kStagedMax))
      flushStaged();
    if (!stagedCount_) stagedSeg_ = n;
    auto r = data_->seal(f, {staged_.get() + stagedLen_, n});
    if (!r) return fail(r.error());  // packet ids exhausted: never reuse one
    stagedEnded_ = *r < stagedSeg_;
    stagedLen_ += *r;
    stagedCount_++;
  }
}

void Session::flushStaged() {
  if (!stagedCount_) return;
  const size_t len = stagedLen_, seg = stagedSeg_;
  stagedLen_ = stagedSeg_ = stagedCount_ = 0;
  stagedEnded_ = false;
  send(staged_.get(), len, seg);
}

void Session::send(const uint8_t* data, size_t len, size_t segment) {
  if (done_->Fired() || len == 0) return;
  boost::system::error_code ec;
  size_t sent = waiting_.empty() ? sock_.SendBatch(data, len, segment, server_, ec) : 0;
  if (sent > 0) {
    BytesOut += sent;
    lastSend_ = Clock::now();
  }
  if (sent == len) return;
  // Refused rather than full: lost, as on a link that drops it.
  if (waiting_.empty() && !base::UdpSocket::Full(ec)) return;
  size_t queued = 0;
  for (const auto& w : waiting_) queued += w.bytes.size();
  if (queued + (len - sent) > kMaxWaitingBytes) return;
  waiting_.push_back({segment, std::vector<uint8_t>(data + sent, data + len)});
  if (!draining_) {
    draining_ = true;
    base::Spawn(ex_, drain(shared_from_this()));
  }
}

asio::awaitable<void> Session::drain(std::shared_ptr<Session> self) {
  asio::steady_timer pause(ex_);
  while (!waiting_.empty() && !done_->Fired()) {
    auto& w = waiting_.front();
    boost::system::error_code ec;
    size_t sent = sock_.SendBatch(w.bytes.data(), w.bytes.size(), w.segment, server_, ec);
    if (sent > 0) {
      BytesOut += sent;
      lastSend_ = Clock::now();
    }
    if (sent == w.bytes.size()) {
      waiting_.pop_front();
      continue;
    }
    w.bytes.erase(w.bytes.begin(), w.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
    if (ec == asio::error::would_block) {
      co_await sock_.Socket().async_wait(udp::socket::wait_write, base::use_nothrow);
    } else if (ec == asio::error::no_buffer_space) {
      // The interface's queue is full, which no readiness reports: try again soon.
      pause.expires_after(1ms);
      co_await pause.async_wait(base::use_nothrow);
    } else {
      waiting_.pop_front();
    }
  }
  waiting_.clear();
  draining_ = false;
  if (drained_) drained_->Fire();
}

asio::awaitable<void> Session::WaitWritable() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto done = done_;
  while (!waiting_.empty() && !done->Fired()) {
    // A signal, not an event: a drain that ends before the wait starts is not lost.
    auto drained = drained_ = base::Signal::Make(ex_);
    co_await (drained->Wait() || done->Wait());
  }
}

}  // namespace ovpn
