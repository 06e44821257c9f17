// The event-loop machinery: one-shot signals, deadlines with cancellation,
// owned background tasks and pauses. Everything here runs on one loop thread.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace base {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Fires once and stays fired; any number of coroutines may wait for it.
// A waiter must keep the signal alive (hold its shared_ptr) while waiting.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  static std::shared_ptr<Signal> Create(asio::any_io_executor ex) { return std::make_shared<Signal>(ex); }

  void Fire() {
    if (fired_) return;
    fired_ = true;
    timer_.cancel();
  }
  bool Fired() const { return fired_; }
  // Completes when fired (or when the waiting operation itself is cancelled).
  asio::awaitable<void> Wait() {
    while (!fired_) {
      auto [ec] = co_await timer_.async_wait(use_nothrow);
      if (ec && !fired_) co_return;  // the wait was cancelled from outside
    }
  }

 private:
  asio::steady_timer timer_;
  bool fired_ = false;
};

// Wakes every coroutine waiting at the moment of Notify; unlike Signal it
// can fire any number of times. Waiters check their condition first, then
// wait, then check again.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  void Notify() { timer_.cancel(); }
  asio::awaitable<void> Wait() { co_await timer_.async_wait(use_nothrow); }

 private:
  asio::steady_timer timer_;
};

// A deadline and a cancellation that pass down to every operation done on a
// caller's behalf. Children end with their parent.
class Context {
 public:
  // A context that never ends.
  static Context Background(asio::any_io_executor ex);

  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;
  Context WithCancel() const;

  // Ends this context and its children with ErrCanceled (no-op once ended).
  void Cancel() const { s_->End(ErrCanceled()); }
  bool Done() const { return static_cast<bool>(s_->err); }
  // ErrDeadlineExceeded or ErrCanceled once ended; no error before.
  Error Err() const { return s_->err; }
  Clock::time_point Deadline() const { return s_->deadline; }
  asio::any_io_executor Executor() const { return s_->ex; }
  // Completes when the context ends.
  asio::awaitable<void> Wait() const {
    auto s = s_;
    co_await s->done.Wait();
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    explicit State(asio::any_io_executor e) : ex(e), done(e) {}
    void End(const Error& e);
    asio::any_io_executor ex;
    Signal done;
    Error err;
    Clock::time_point deadline = Clock::time_point::max();
    std::optional<asio::steady_timer> timer;
    std::vector<std::weak_ptr<State>> children;
    bool background = false;
  };
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Runs `op` until it completes or `ctx` ends; in the latter case the
// operation is cancelled and the context's error is returned.
template <typename T>
asio::awaitable<Result<T>> Race(const Context& ctx, asio::awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return ctx.Err();
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return ctx.Err();
}

// Pause for `d`; returns false when cancelled early.
inline asio::awaitable<bool> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  co_return !ec;
}

// Starts a background task. A task never lets an exception escape; if one
// does anyway it is a bug, reported on standard error and contained.
void ReportEscapedException(std::exception_ptr e);
inline void Spawn(asio::any_io_executor ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e) ReportEscapedException(e);
  });
}

}  // namespace base
