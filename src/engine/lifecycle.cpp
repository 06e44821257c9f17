// Tunnels on demand: waking, sleeping, idle reaping and supervision.
#include <algorithm>

#include "engine/engine.h"

namespace engine {

using base::Error;
using namespace asio::experimental::awaitable_operators;

namespace {

// Waits for `sig` or the end of `ctx`; the context's error in the latter case.
asio::awaitable<Error> WaitOrEnd(const base::Context& ctx, std::shared_ptr<base::Signal> sig) {
  if (ctx.Done()) co_return ctx.Err();
  co_await (sig->Wait() || ctx.Wait());
  if (sig->Fired()) co_return Error();
  // An empty error would read as success to the caller, so a cancellation is reported when the
  // context gives none.
  co_return ctx.Err() ? ctx.Err() : base::ErrCanceled();
}

}  // namespace

// Each pass checks the proxy anew, because a wait may end with a tunnel, a failure, a new
// definition or a deletion.
asio::awaitable<base::Result<BackendPtr>> Engine::tunnelFor(base::Context ctx, ProxyPtr p) {
  while (true) {
    if (p->closed) co_return ErrProxyRemoved();
    if (p->be) co_return p->be;
    if (p->waking) {
      if (auto err = co_await WaitOrEnd(ctx, p->waking)) co_return err;
      continue;
    }
    // With the default 3 s, a client arriving 2 s after a failure gets the same error at once; one
    // arriving after 3 s starts a new attempt.
    if (p->failErr && std::chrono::steady_clock::now() - p->failedAt < timing_.failureMemory) co_return p->failErr;

    const uint64_t gen = p->gen;
    setState(*p, State::Connecting, {});
    const auto t0 = std::chrono::steady_clock::now();
    // Built on a background context, not the caller's: a client that leaves must not end a start
    // that others wait for.
    auto attempt = base::Context::Background(ex_).WithTimeout(timing_.wakeLimit);
    auto r = co_await startHoldingSlot(attempt, p, p->spec);
    attempt.Cancel();

    // The tunnel was built from a replaced definition or for a deleted proxy. It is closed, and
    // the next pass uses the current spec or reports the removal.
    if (p->closed || p->gen != gen) {
      if (r) (*r)->Close();
      continue;
    }
    if (!r) {
      recordFailure(*p, r.error());
      Logf(p->id, "connect failed: {}", r.error().Message());
      co_return r.error();
    }
    if (p->be) {
      // Someone installed a tunnel of this definition meanwhile: keep that
      // one, so at most one stays installed.
      (*r)->Close();
      co_return p->be;
    }
    install(p, gen, *r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    Logf(p->id, "connected in {} ms", ms);
    co_return p->be;
  }
}

asio::awaitable<std::pair<Status, Error>> Engine::Wake(base::Context ctx, std::string id) {
  auto p = lookup(id);
  if (!p) co_return std::pair{Status{}, ErrProxyRemoved()};
  auto r = co_await tunnelFor(std::move(ctx), p);
  co_return std::pair{p->status(), r.error()};
}

// Empties p.be before the caller closes the tunnel, so supervise sees that it is no longer
// installed and does not reconnect. Idle time runs from the later of start and last use: up at
// 10:00 and last used at 10:04, a minimum of 300 s is met at 10:09.
BackendPtr Engine::takeIdleTunnel(Proxy& p, std::chrono::milliseconds minimum) {
  if (!p.be || p.spec.Idle <= 0 || p.waking || !p.srv || p.srv->Open > 0) return nullptr;
  auto last = std::max(p.upAt, p.srv->LastUsed());
  if (SysClock::now() - last < minimum) return nullptr;
  BackendPtr be = std::move(p.be);
  p.be.reset();
  setState(p, State::Idle, {});
  return be;
}

asio::awaitable<std::optional<Status>> Engine::Sleep(std::string id) {
  auto p = lookup(id);
  if (!p) co_return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timing_.sleepDrain;
  const auto poll = timing_.sleepPoll;
  while (std::chrono::steady_clock::now() < until && !p->closed && hasClients(*p)) co_await base::Sleep(poll);
  // A minimum of zero skips the idle time, but clients still open after the drain keep their
  // tunnel, and so does a proxy with Idle 0.
  BackendPtr be = takeIdleTunnel(*p, std::chrono::milliseconds(0));
  Status st = p->status();
  if (be) {
    be->Close();
    Logf(p->id, "tunnel closed (asked by the app)");
  }
  co_return st;
}

asio::awaitable<void> Engine::reap(std::shared_ptr<base::Signal> stop, std::chrono::milliseconds period) {
  // An engine destroyed before this first runs is not touched.
  if (stop->Fired()) co_return;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!stop->Fired()) {
    tick.expires_after(period);
    co_await (tick.async_wait(base::use_nothrow) || stop->Wait());
    if (stop->Fired()) co_return;
    std::vector<ProxyPtr> all;
    for (const auto& [id, p] : proxies_) all.push_back(p);
    for (const auto& p : all) {
      // Saturated: any longer than this means "longer than the process runs",
      // and the clocks' arithmetic cannot overflow.
      constexpr int64_t kLongest = int64_t(1) << 32;  // seconds, 136 years
      // In nanoseconds the upper bound is about 4.3e18, under the 9.2e18 that a signed 64-bit
      // count holds.
      auto idle = std::chrono::seconds(std::clamp<int64_t>(p->spec.Idle, 0, kLongest));
      BackendPtr be = takeIdleTunnel(*p, idle);
      if (!be) continue;
      be->Close();
      Logf(p->id, "no connection for {}, tunnel closed", base::FormatDuration(idle));
    }
  }
}

asio::awaitable<void> Engine::watchSleep(std::shared_ptr<base::Signal> stop) {
  if (stop->Fired()) co_return;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto wall = timing_.wallClock();
  auto mono = timing_.monoClock();
  while (!stop->Fired()) {
    tick.expires_after(timing_.clockLook);
    co_await (tick.async_wait(base::use_nothrow) || stop->Wait());
    if (stop->Fired()) co_return;
    const auto wallNow = timing_.wallClock();
    const auto monoNow = timing_.monoClock();
    // Asleep: the wall clock ran on while the monotonic one stood still (a
    // laptop's sleep). Stopped: neither ran for us, the look came late (a
    // stopped process, a machine whose monotonic clock counts its sleep).
    const auto slept = std::max<std::chrono::nanoseconds>((wallNow - wall) - (monoNow - mono),
                                                          monoNow - mono - timing_.clockLook);
    // The baselines move at every look, so small drifts do not add up to a false sleep.
    wall = wallNow;
    mono = monoNow;
    // With the defaults, a laptop asleep for 60 s shows about 62 s of wall time and 2 s of
    // monotonic time, so the first term is 60 s. A process stopped as long shows 62 s on both, so
    // the second is. Either passes the 10 s gap.
    if (slept < timing_.sleepGap) continue;
    const auto about = std::chrono::round<std::chrono::seconds>(slept);
    for (const auto& [id, p] : proxies_) {
      if (!p->be) continue;
      Logf(id, "the engine was asleep or stopped for about {}: checking the tunnel", base::FormatDuration(about));
      p->be->Check();
    }
  }
}

asio::awaitable<void> Engine::supervise(ProxyPtr p, uint64_t gen, BackendPtr be) {
  co_await be->Done()->Wait();
  // The tunnel was deleted, redefined, replaced or put to sleep, so its end is no loss to repair.
  if (p->closed || p->gen != gen || p->be != be) co_return;
  Error reason = be->Err();
  p->be.reset();
  p->reconnects++;
  if (p->spec.Idle >= 1 && !hasClients(*p)) {
    setState(*p, State::Idle, {});
    be->Close();
    Logf(p->id, "tunnel ended ({}) with no client connection, asleep", reason.Message());
    co_return;
  }
  setState(*p, State::Reconnecting, reason);
  be->Close();
  Logf(p->id, "tunnel ended ({}), reconnecting", reason.Message());

  // With the defaults the pauses are 5, 10, 15, 20, 25 and then 30 s. Even the first outlasts the
  // 3 s failure memory, so the next pass is not simply answered with this failure.
  for (int n = 1;; n++) {
    auto attempt = base::Context::Background(ex_).WithTimeout(timing_.wakeLimit);
    auto r = co_await tunnelFor(attempt, p);
    attempt.Cancel();
    // install has spawned a supervisor for the new tunnel, so this one ends.
    if (r) co_return;
    if (p->closed || p->gen != gen || p->be || (p->spec.Idle >= 1 && !hasClients(*p))) co_return;
    // A refused login is not retried on a timer; a Put, a Wake or a client can still start another
    // attempt.
    if (ErrorCode(r.error()) == "AUTH_FAILED") co_return;
    Logf(p->id, "reconnect attempt {} failed: {}", n, r.error().Message());
    co_await base::Sleep(timing_.reconnectStep * std::min(n, timing_.reconnectMaxSteps));
    if (p->closed) co_return;  // deleted, or the engine is gone
  }
}

}  // namespace engine
