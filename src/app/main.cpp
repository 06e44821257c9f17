// quelstra-vpn: started by the desktop application with a token in
// QS_VPN_TOKEN; talks JSON lines on standard output and HTTP on loopback;
// ends when its standard input ends.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "app/events.h"
#include "app/api.h"
#include "app/tunnels.h"
#include "engine/engine.h"

#ifndef QS_VERSION
#define QS_VERSION "dev"
#endif

namespace {

namespace asio = boost::asio;

asio::awaitable<void> pumpStatus(engine::Engine& eng) {
  while (true) {
    auto [ec, id] = co_await eng.Changed.async_receive(base::use_nothrow);
    if (ec) co_return;
    if (auto st = eng.Get(id)) app::emit(app::StateEvent(*st));
  }
}

// Every relayed client holds a descriptor: allow as many as the system lets
// this process have, not the customary 1024 (256 for a macOS desktop app).
// macOS reports an unlimited hard limit yet refuses it (and anything above
// its per-process maximum), so the largest accepted value is searched for.
void RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  auto accepts = [&rl](rlim_t n) {
    rlimit next = rl;
    next.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &next) == 0;
  };
  rlim_t lo = rl.rlim_cur, hi = rl.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : rl.rlim_max;
  if (hi <= lo || accepts(hi)) return;
  while (hi - lo > 1) {
    rlim_t mid = lo + (hi - lo) / 2;
    if (accepts(mid)) lo = mid;
    else hi = mid;
  }
}

// How long the last events may take to reach a parent at exit; one that
// stopped reading does not keep the process alive.
constexpr std::chrono::milliseconds kFlushLimit{2000};

}  // namespace

int main() {
  // A parent that stops reading must not kill the engine: the event is lost.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  const char* token = std::getenv("QS_VPN_TOKEN");
  if (token == nullptr || std::strlen(token) < 16) {
    app::emit(app::FatalEvent("QS_VPN_TOKEN missing"));
    app::FlushEvents(kFlushLimit);
    return 2;
  }

  asio::io_context ioc(1);
  auto ex = ioc.get_executor();
  engine::Engine eng(
      ex, [](const std::string& id, const std::string& msg) { app::emit(app::LogEvent(id, msg)); },
      app::TunnelStarters());

  auto listener = base::ListenTcp(ex, "127.0.0.1:0");
  if (!listener) {
    app::emit(app::FatalEvent(listener.error().Message()));
    app::FlushEvents(kFlushLimit);
    return 1;
  }
  const int port = listener->local_endpoint().port();
  app::ServeApi(ex, std::move(*listener), eng, {std::string("Bearer ") + token, QS_VERSION});
  base::Spawn(ex, pumpStatus(eng));

  auto work = asio::make_work_guard(ioc);
  std::thread loop([&ioc] { ioc.run(); });
  app::emit(app::ReadyEvent(port, QS_VERSION));

  char buf[4096];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }

  std::promise<void> closed;
  asio::post(ioc, [&] {
    eng.CloseAll();
    closed.set_value();
  });
  closed.get_future().wait();
  app::FlushEvents(kFlushLimit);
  // Requests still in progress are abandoned.
  std::_Exit(0);
}
