// The registry of proxies: defining, reading, waking, sleeping and deleting
// them, and keeping each proxy's tunnel up while it is needed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/channel.hpp>

#include "base/async.h"
#include "base/text.h"
#include "engine/backend.h"
#include "engine/spec.h"
#include "socks5/server.h"

namespace engine {

namespace asio = boost::asio;
using SysClock = std::chrono::system_clock;

// Where the engine's lines go, each with the id of the proxy it is about
// (the event stream); a proxy's own lines are base::LogFunc.
using LogSink = std::function<void(const std::string& id, const std::string& msg)>;

// The lifecycle's time constants; tests shorten them.
struct Timing {
  std::chrono::milliseconds failureMemory{3000};
  std::chrono::milliseconds wakeLimit{40000};
  std::chrono::milliseconds reaperPeriod{5000};
  std::chrono::milliseconds sleepDrain{3000};
  std::chrono::milliseconds sleepPoll{100};
  std::chrono::milliseconds reconnectStep{5000};
  int reconnectMaxSteps = 6;
  socks5::Timing socks;
  // The machine slept when the wall clock moved this much further than the
  // monotonic one between two looks (a laptop's monotonic clock stops in
  // its sleep), or the process did not run when a look was due for this
  // long; the clocks are tests' to replace.
  std::chrono::milliseconds clockLook{2000};
  std::chrono::milliseconds sleepGap{10000};
  std::function<SysClock::time_point()> wallClock = [] { return SysClock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monoClock = [] { return std::chrono::steady_clock::now(); };
};

// "proxy removed": the proxy was deleted while the caller waited for it.
const base::Error& ErrProxyRemoved();

class Engine {
 public:
  using ChangedQueue = asio::experimental::channel<void(boost::system::error_code, std::string)>;
  static constexpr size_t kChangedCapacity = 1024;

  // Creates the engine and starts its idle reaper.
  Engine(asio::any_io_executor ex, LogSink logf, Starters starters = {}, Timing timing = {});
  // Closes every proxy, listener and tunnel. Tasks still under way find
  // their proxy closed (or the engine gone) and leave the engine alone.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  asio::awaitable<std::pair<Status, base::Error>> Put(base::Context ctx, std::string id, Spec spec);
  std::optional<Status> Get(const std::string& id);
  std::vector<Status> List();
  void Delete(const std::string& id);
  void CloseAll();
  asio::awaitable<std::pair<Status, base::Error>> Wake(base::Context ctx, std::string id);
  // The record after the attempt; nothing for an unknown id.
  asio::awaitable<std::optional<Status>> Sleep(std::string id);
  // Expires when the engine is destroyed: a task that may outlive it checks
  // this before touching it.
  std::weak_ptr<void> Alive() const { return alive_; }
  // Stops the reaper (the process never needs it; tests do).
  void Shutdown();

  // One id per state change; a full queue drops the notification.
  ChangedQueue Changed;

  void Logf(const std::string& id, std::string_view text) { logf_(id, std::string(text)); }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void Logf(const std::string& id, fmt::format_string<Args...> format, Args&&... args) {
    logf_(id, base::LogText(format, std::forward<Args>(args)...));
  }

 private:
  struct Proxy {
    explicit Proxy(std::string i) : id(std::move(i)), since(SysClock::now()) {}
    const std::string id;
    Spec spec;
    std::shared_ptr<socks5::Server> srv;
    BackendPtr be;
    SysClock::time_point upAt;
    State state = State::Idle;
    std::string code;
    std::string err;
    SysClock::time_point since;
    int64_t reconnects = 0;
    uint64_t gen = 0;
    std::shared_ptr<base::Signal> waking;
    std::chrono::steady_clock::time_point failedAt;
    base::Error failErr;
    bool closed = false;
    // Fired by Delete: a start under way gives up at once.
    std::shared_ptr<base::Signal> removed;
    Status status() const;
  };
  using ProxyPtr = std::shared_ptr<Proxy>;

  ProxyPtr lookup(const std::string& id);
  asio::awaitable<base::Result<BackendPtr>> start(base::Context ctx, ProxyPtr p, Spec spec);
  socks5::Dialer dialer(const ProxyPtr& p);
  socks5::Hooks listenerHooks(const ProxyPtr& p);
  // A listener's clients may outlive the engine: `alive` expires with it.
  static asio::awaitable<base::Result<base::StreamPtr>> dial(std::weak_ptr<void> alive, Engine* eng,
                                                             std::weak_ptr<Proxy> wp, base::Context ctx,
                                                             std::string network, std::string addr);
  void setState(Proxy& p, State state, const base::Error& err);
  // The proxy's tunnel, started first when there is none.
  asio::awaitable<base::Result<BackendPtr>> tunnelFor(base::Context ctx, ProxyPtr p);
  // A start that holds the wake slot, so clients arriving meanwhile wait
  // for it instead of running one of their own.
  asio::awaitable<base::Result<BackendPtr>> startHoldingSlot(base::Context ctx, ProxyPtr p, Spec spec);
  // Installs a started tunnel as the proxy's, up and supervised.
  void install(const ProxyPtr& p, uint64_t gen, BackendPtr be);
  // Remembers a failed start for a while and shows it in the state.
  void recordFailure(Proxy& p, const base::Error& err);
  // Takes an on-demand tunnel unused for `minimum` (the caller closes it).
  BackendPtr takeIdleTunnel(Proxy& p, std::chrono::milliseconds minimum);
  // Holds its own reference to the stop signal: it may outlive the engine.
  asio::awaitable<void> reap(std::shared_ptr<base::Signal> stop, std::chrono::milliseconds period);
  // Asks every tunnel to confirm itself after the machine slept.
  asio::awaitable<void> watchSleep(std::shared_ptr<base::Signal> stop);
  asio::awaitable<void> supervise(ProxyPtr p, uint64_t gen, BackendPtr be);
  static bool hasClients(const Proxy& p) { return p.srv && p.srv->Open > 0; }

  asio::any_io_executor ex_;
  LogSink logf_;
  Starters starters_;
  Timing timing_;
  std::map<std::string, ProxyPtr> proxies_;
  std::shared_ptr<base::Signal> stop_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace engine
