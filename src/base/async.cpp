/*
 * Contexts form a tree in which a parent holds only weak references to its children. Cancellation
 * and expiry both go through End, which records the error, wakes the waiters and passes the same
 * error down. Exceptions escaping a spawned task are printed to standard error.
 */
#include "base/async.h"

#include <cstdio>

namespace base {

void Context::State::End(const Error& e) {
  // The first error stays: a Cancel after a timeout changes nothing.
  if (err) return;
  err = e;
  done.Fire();
  if (timer) timer->cancel();
  auto kids = std::move(children);
  children.clear();
  for (auto& w : kids)
    if (auto c = w.lock()) c->End(e);
}

Context Context::Background(asio::any_io_executor ex) {
  auto s = std::make_shared<State>(ex);
  s->background = true;
  return Context(std::move(s));
}

Context Context::WithCancel() const { return WithDeadline(s_->deadline); }

Context Context::WithTimeout(Clock::duration d) const {
  auto now = Clock::now();
  // Compares with the room left, since now + d could overflow; a huge d means no deadline.
  auto t = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  return WithDeadline(t);
}

Context Context::WithDeadline(Clock::time_point t) const {
  auto c = std::make_shared<State>(s_->ex);
  // A child never outlasts its parent: asking 30 s under one with 5 s left gives 5 s.
  c->deadline = std::min(t, s_->deadline);
  if (s_->err) {
    c->End(s_->err);
    return Context(c);
  }
  if (!s_->background) {
    // Forget children that are gone before remembering a new one.
    if (s_->children.size() >= 8)
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    s_->children.push_back(c);
  }
  if (c->deadline != Clock::time_point::max()) {
    if (c->deadline <= Clock::now()) {
      c->End(ErrDeadlineExceeded());
    } else {
      c->timer.emplace(c->ex, c->deadline);
      // The state owns this timer, so a strong reference here would keep it alive until the
      // deadline.
      c->timer->async_wait([w = std::weak_ptr<State>(c)](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto s = w.lock()) s->End(ErrDeadlineExceeded());
      });
    }
  }
  return Context(c);
}

void ReportEscapedException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "quelstra-vpn: task ended by exception: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "quelstra-vpn: task ended by unknown exception\n");
  }
}

}  // namespace base
