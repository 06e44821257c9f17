// The session's life (dial, close, failure), the dispatch of what arrives,
// the data path both ways, and keepalive. Establishment lives in
// establish.cpp.
#include "ovpn/session.h"

#include <algorithm>
#include <ctime>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/net.h"
#include "ovpn/control_wrap.h"
#include "ovpn/remotes.h"
#include "ovpn/tls.h"
#include "ovpn/tcp_transport.h"
#include "ovpn/udp_transport.h"

namespace ovpn {

namespace {

using base::Error;

constexpr size_t kPacketMax = 65536;

}  // namespace

const base::Error& ErrNotReady() {
  static const Error e = Error::New("tunnel not ready");
  return e;
}

const base::Error& ErrUnknownDataKey() {
  static const Error e = Error::New("data packet of a key id no key has");
  return e;
}

Session::Session(asio::any_io_executor ex, std::shared_ptr<const Config> cfg, Options opts, SessionTiming timing,
                 std::shared_ptr<Transport> transport)
    : ex_(ex),
      cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      timing_(timing),
      transport_(std::move(transport)),
      openBuf_(new uint8_t[kPacketMax]),
      pingEvery_(timing.ping),
      silenceLimit_(timing.silence),
      done_(base::Signal::Create(ex)) {}

Session::~Session() {
  transport_->Close();
  // A short string lives inside the object, where the wiping allocator never sees it.
  OPENSSL_cleanse(authToken_.data(), authToken_.capacity());
  OPENSSL_cleanse(authUser_.data(), authUser_.capacity());
}

void Session::log(const std::string& line) const {
  if (opts_.Logf) opts_.Logf(line);
}

void Session::fail(Error e) {
  if (done_->Fired()) return;
  err_ = std::move(e);
  done_->Fire();
  transport_->Close();
  notify();
}

void Session::leave(Error e) {
  // The server holds a client's place (its address, a slot under
  // max-clients) until it hears the client leave or its own time-out ends;
  // a proxy that sleeps and wakes, or reconnects, would otherwise pile up
  // places. One packet, ahead of what waits for room (dropped anyway).
  if (key_.data && !done_->Fired()) {
    transport_->DropPending();
    seal(kOccExit);
    transport_->Flush();
  }
  fail(std::move(e));
}

void Session::Close() { leave(Error::New("closed")); }

asio::awaitable<base::Result<std::shared_ptr<Session>>> Session::Dial(base::Context ctx,
                                                                      std::shared_ptr<const Config> cfg, Options opts,
                                                                      SessionTiming timing) {
  RemotePlanInput in{opts.Remote, opts.Port, opts.Preferred, [] {
                       uint64_t r = 0;
                       RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
                       return r;
                     }};
  auto plan = PlanRemotes(*cfg, in, opts.Logf);
  if (!plan) co_return plan.error();
  // A certificate or TLS line the library refuses fails the start before
  // any server is dialled, and once for all of them.
  auto tls = TlsSettings::Create(*cfg);
  if (!tls) co_return Error::Prefix("TLS handshake: ", tls.error());
  opts.Tls = *tls;
  Error last;
  for (size_t i = 0; i < plan->size(); i++) {
    const auto& r = (*plan)[i];
    // Each server but the last has its poll time-out to answer the reset;
    // the last has what is left of the start.
    opts.ResetLimit.reset();
    if (i + 1 < plan->size())
      opts.ResetLimit = std::chrono::seconds(r.entry.PollTimeout.value_or(
          cfg->ServerPollTimeout.value_or(std::chrono::duration_cast<std::chrono::seconds>(kResetLimit).count())));
    auto s = co_await dialOne(ctx, cfg, opts, timing, r.host, r.entry);
    if (s) {
      if (opts.Worked) opts.Worked(r.entry);
      co_return s;
    }
    last = s.error();
    if (i + 1 == plan->size() || ctx.Done() || !TryNextRemote(last)) break;
    if (opts.Logf)
      opts.Logf(fmt::format("remote {}: {}; trying {}", r.entry.Text(), last.Message(), (*plan)[i + 1].entry.Text()));
  }
  co_return last;
}

asio::awaitable<base::Result<std::shared_ptr<Session>>> Session::dialOne(base::Context ctx,
                                                                         std::shared_ptr<const Config> cfg,
                                                                         Options opts, SessionTiming timing,
                                                                         std::string host, RemoteEntry entry) {
  auto ex = co_await asio::this_coro::executor;
  std::string port = std::to_string(entry.Port);
  base::Result<std::shared_ptr<Transport>> transport = Error::New("no transport");
  if (entry.Kind() == Link::TCP) {
    // A server that never completes the connection takes the time it has
    // to answer the reset.
    auto cctx = ctx.WithTimeout(opts.ResetLimit.value_or(timing.handshake));
    auto t = co_await TcpTransport::Dial(cctx, host, port, !entry.IPv4Only());
    cctx.Cancel();
    if (t) transport = std::shared_ptr<Transport>(*t);
    else if (t.error().Is(base::ErrDeadlineExceeded()))
      transport = Error::Wrap("tcp: connect " + base::JoinHostPort(host, port) + ": no answer", base::ErrStoppedAnswering());
    else transport = t.error();
  } else {
    auto t = co_await UdpTransport::Dial(ctx, host, port, opts.Logf);
    if (t) transport = std::shared_ptr<Transport>(*t);
    else transport = t.error();
  }
  if (!transport) co_return transport.error();
  auto wrap = ControlWrap::Create(*cfg, static_cast<uint32_t>(std::time(nullptr)));
  if (!wrap) {
    (*transport)->Close();
    co_return wrap.error();
  }
  SessionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    (*transport)->Close();
    co_return Error::New("random source failed");
  }
  auto s = std::make_shared<Session>(ex, cfg, std::move(opts), timing, *transport);
  s->key_.channel.emplace(id, std::move(*wrap));
  s->lastRecv_ = Clock::now();
  s->lastRecvWall_ = std::chrono::system_clock::now();

  (*transport)->Start([s](const uint8_t* d, size_t n) { s->handlePacket(d, n); },
                      [s](Error e) { s->unreachable(std::move(e)); }, [s](Error e) { s->fail(std::move(e)); });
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

// ---- Receiving ---------------------------------------------------------------

void Session::handlePacket(const uint8_t* d, size_t n) {
  if (done_->Fired()) return;
  BytesIn += n;
  if (TapForTest) TapForTest({d, n});
  if (n == 0) return;
  switch (d[0] >> 3) {
    case P_DATA_V1:
    case P_DATA_V2: return handleData(d, n);
    default: return handleControl(d, n);
  }
}

void Session::received() {
  answered_ = true;
  lastRecv_ = Clock::now();
  lastRecvWall_ = std::chrono::system_clock::now();
}

void Session::handleControl(const uint8_t* d, size_t n) {
  const auto now = Clock::now();
  auto r = key_.channel->Receive({d, n}, now);
  if (r.authentic) received();
  if (r.other) routeOtherKey(std::move(*r.other), now);
  if (auto line = key_.channel->DropLine(now)) log(*line);
  if (done_->Fired()) return;
  if (r.remoteLearned) notify();
  if (r.tlsBytes > 0) pumpTLS(key_);
  flushControl(key_);
  maybeSwitch();
}

void Session::handleData(const uint8_t* d, size_t n) {
  KeyState* key = dataKey(d[0] & 7);
  if (!key) {
    // Before the first key is up the server has nothing to send; after, a
    // key long retired (or a forgery) is worth a line among the drops.
    if (key_.data) dataDropped(ErrUnknownDataKey());
    return;
  }
  auto& data = key->data;
  auto opened = data->Open({d, n}, {openBuf_.get(), kPacketMax});
  if (!opened) {
    if (!opts_.Inbound) return;
    if (key->trial) {
      log("decrypt failed, " + key->trial->Try({d, n}));
      key->trial.reset();
    }
    return dataDropped(opened.error());
  }
  if (!opened->has_value()) return;  // a replay
  // Only a packet that authenticates shows the server is alive.
  received();
  key->trial.reset();
  if (key == &key_) {
    keyBytes_ += n;
    keyPackets_++;
  } else if (key == next_.get()) {
    key->serverSends = true;
  }
  if (opts_.Inbound) {
    auto ip = data->Unframe(**opened);
    if (!ip)
      dataDropped(ip.error());
    else if (ip->has_value())
      opts_.Inbound(**ip);
  }
  maybeSwitch();
}

void Session::unreachable(Error e) {
  if (done_->Fired()) return;
  // Once the server has answered, such a report may be forged (one ICMP
  // packet from the path would end the session): the silence limit
  // decides, as for any loss. Before that, a port refused twice ends the
  // start at once rather than after its time limit.
  if (!answered_) {
    if (++refusals_ >= 2) return fail(std::move(e));
    log("the system reports the server unreachable (" + e.Message() + "); the reset goes again");
    return;
  }
  unreachables_.Count();
  unreachableErr_ = std::move(e);
  dropLines(Clock::now());
}

void Session::dataDropped(const Error& e) {
  dataDrops_.Count();
  dataDropErr_ = e;
  dropLines(Clock::now());
}

void Session::dropLines(Clock::time_point now) {
  if (dataDrops_.Due(now)) log(dataDrops_.Take(now, dataDropErr_.Message()));
  if (unreachables_.Due(now)) log(unreachables_.Take(now, unreachableErr_.Message()));
}

// ---- Timers ------------------------------------------------------------------

asio::awaitable<void> Session::retransmitLoop(std::shared_ptr<Session> self) {
  using namespace asio::experimental::awaitable_operators;
  auto done = done_;
  asio::steady_timer t(ex_);
  while (!done->Fired()) {
    t.expires_after(ReliableChannel::kTick);
    co_await (t.async_wait(base::use_nothrow) || done->Wait());
    if (done->Fired()) break;
    const auto now = Clock::now();
    forEachKey([&](KeyState& k) {
      k.channel->Tick(now);
      flushControl(k);
      if (auto line = k.channel->DropLine(now)) log(*line);
    });
    dropLines(now);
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
    if (checkFrom_ && renegotiations_ > checkRenegotiations_) checkFrom_.reset();
    if (checkFrom_ && now - *checkFrom_ > timing_.check) {
      leave(base::ErrStoppedAnswering());
      break;
    }
    if (!checkKeys(now)) break;
    if (key_.data && now - transport_->LastSent() > pingEvery_) {
      seal(kPingPayload);
      transport_->Flush();
      pings_++;
    }
  }
}

void Session::Check() {
  if (done_->Fired() || phase_ != Phase::Established) return;
  // A server that still holds the session completes a new key at once; one
  // that dropped it stays silent. Being heard is not enough: a server that
  // gave up a key exchange of its own during the sleep still answers, but
  // with data of a key this end never had.
  checkFrom_ = Clock::now();
  checkRenegotiations_ = renegotiations_;
  if (next_) return;
  log("key renegotiation: checking the server after a sleep");
  startRenegotiation(std::nullopt);
}

// ---- Sending -----------------------------------------------------------------

base::Error Session::WritePacket(std::span<const uint8_t> ip) {
  if (!key_.data) return ErrNotReady();
  if (done_->Fired()) return err_;
  seal(ip);
  transport_->Flush();
  return {};
}

base::Error Session::WritePackets(std::span<const base::Packet> packets) {
  if (!key_.data) return ErrNotReady();
  if (done_->Fired()) return err_;
  for (const auto& p : packets) {
    seal(p);
    if (done_->Fired()) break;
  }
  transport_->Flush();
  return {};
}

void Session::seal(std::span<const uint8_t> ip) {
  auto& data = *key_.data;
  auto frames = data.Frame(ip);
  if (!frames) return;  // more than the fragments allow: dropped, as an oversized packet on a link
  for (const auto& f : *frames) {
    const size_t n = data.SealedSize(f);
    if (uint8_t* at = transport_->Stage(n)) {
      auto r = data.Seal(f, {at, n});
      if (!r) return fail(r.error());  // packet ids exhausted: never reuse one
      transport_->Commit(*r);
      keyBytes_ += *r;
      keyPackets_++;
      continue;
    }
    std::vector<uint8_t> one(n);
    auto r = data.Seal(f, one);
    if (!r) return fail(r.error());
    transport_->Send(one.data(), *r);
    keyBytes_ += *r;
    keyPackets_++;
  }
}

asio::awaitable<void> Session::WaitWritable() {
  auto self = shared_from_this();
  co_await transport_->WaitWritable();
}

}  // namespace ovpn
