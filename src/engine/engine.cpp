/*
 * Keeps a map of proxies, each pairing a SOCKS5 listener with a tunnel that can be started,
 * replaced or dropped while the listener stays. Put defines a proxy and may start its tunnel; a
 * client's connection arrives through the dialer given to the listener, which obtains a tunnel and
 * dials through it. A start can be overtaken while it waits, so its owner notes the proxy's gen
 * beforehand and compares it, along with closed, afterwards.
 */
#include "engine/engine.h"

#include "base/text.h"

namespace engine {

using base::Error;
using namespace asio::experimental::awaitable_operators;

namespace {

Error ErrSuperseded() { return Error::Of(base::ErrorKind::StartFailed, "superseded"); }

}  // namespace

const Error& ErrProxyRemoved() {
  static const Error e = Error::Of(base::ErrorKind::StartFailed, "proxy removed");
  return e;
}

// Both tasks get their own reference to stop_, so they can still see that it fired once the engine
// is gone.
Engine::Engine(asio::any_io_executor ex, LogSink logf, Starters starters, Timing timing)
    : Changed(ex, kChangedCapacity),
      ex_(ex),
      logf_(std::move(logf)),
      starters_(std::move(starters)),
      timing_(timing),
      stop_(base::Signal::Create(ex)) {
  base::Spawn(ex_, reap(stop_, timing_.reaperPeriod));
  base::Spawn(ex_, watchSleep(stop_));
}

// CloseAll comes first: it marks the proxies closed, which is what suspended starts and
// supervisors check when they resume.
Engine::~Engine() {
  CloseAll();
  stop_->Fire();
}

// watchSleep waits on the same signal, so it ends too; proxies and tunnels stay as they are.
void Engine::Shutdown() { stop_->Fire(); }

Engine::ProxyPtr Engine::lookup(const std::string& id) {
  auto it = proxies_.find(id);
  return it == proxies_.end() ? nullptr : it->second;
}

Status Engine::Proxy::status() const {
  Status s;
  s.ID = id;
  s.Listen = spec.Listen;
  s.State = state;
  s.Code = code;
  s.Error = err;
  s.Since = base::UnixMilli(since);
  s.Reconnects = reconnects;
  if (be) {
    auto st = be->Stats();
    s.RX = st.BytesIn;
    s.TX = st.BytesOut;
    s.LastActive = st.LastActive;
  }
  if (srv) {
    s.Conns = srv->Active;
    s.Open = srv->Open;
    s.LastUsed = base::UnixMilli(srv->LastUsed());
  }
  return s;
}

// Takes the code and the text from the same error, so an empty error clears both. The time is
// renewed even when the state stays the same.
void Engine::setState(Proxy& p, State state, const Error& err) {
  p.state = state;
  p.since = SysClock::now();
  p.code = ErrorCode(err);
  p.err = err ? err.Message() : std::string();
  Changed.try_send(boost::system::error_code(), p.id);  // dropped when full
}

asio::awaitable<std::pair<Status, Error>> Engine::Put(base::Context ctx, std::string id, Spec spec) {
  auto& slot = proxies_[id];
  if (!slot) {
    slot = std::make_shared<Proxy>(id);
    slot->removed = base::Signal::Create(ex_);
  }
  ProxyPtr p = slot;

  if (p->closed) co_return std::pair{p->status(), ErrSuperseded()};
  const bool listening = p->srv && !p->srv->Failed();
  // Repeating the definition of a healthy proxy changes nothing. With Idle 300 and no tunnel, the
  // same spec returns at once; with Idle 0 the missing tunnel is reason enough to apply it.
  bool apply = !listening || spec != p->spec || p->state == State::Error || (!p->be && spec.Idle <= 0);
  if (!apply) co_return std::pair{p->status(), Error()};

  // From here a start begun under an earlier gen is stale: its owner closes the result instead of
  // installing it.
  const uint64_t gen = ++p->gen;
  Spec old = std::move(p->spec);
  p->spec = spec;
  // A failure of the old definition must not be given to clients of the new one.
  p->failedAt = {};
  p->failErr = {};

  bool keepListener = listening && spec.Listen == old.Listen && spec.User == old.User && spec.Pass == old.Pass;
  if (!keepListener) {
    // Closed before the new listener opens, since both may want the same address.
    if (p->srv) p->srv->Close();
    p->srv.reset();
    auto srv = socks5::Server::Listen(ex_, spec.Listen, spec.User, spec.Pass, dialer(p), timing_.socks,
                                      listenerHooks(p));
    if (!srv) {
      setState(*p, State::Error, srv.error());
      co_return std::pair{p->status(), srv.error()};
    }
    p->srv = std::move(*srv);
  }

  if (!p->be && spec.Idle > 0) {
    setState(*p, State::Idle, {});
    co_return std::pair{p->status(), Error()};
  }

  setState(*p, State::Connecting, {});
  // A first start holds the wake slot; a replacement leaves the installed
  // tunnel serving meanwhile.
  base::Result<BackendPtr> r = Error();
  if (p->be)
    r = co_await start(ctx, p, spec);
  else
    r = co_await startHoldingSlot(ctx, p, spec);

  // A Delete or a newer Put ran during the wait. The tunnel just started would have no owner, so
  // it is closed here.
  if (p->closed || p->gen != gen) {
    if (r) (*r)->Close();
    co_return std::pair{p->status(), ErrSuperseded()};
  }
  BackendPtr oldBe = std::move(p->be);
  p->be.reset();
  auto retire = [&] {
    if (!oldBe) return;
    oldBe->Close();
    if (p->srv) p->srv->DropConnections();
  };
  if (!r) {
    // A failed replacement also ends the old tunnel, which was built from a definition no longer
    // in force.
    retire();
    recordFailure(*p, r.error());
    co_return std::pair{p->status(), r.error()};
  }
  p->reconnects = 0;
  // Installed before the old one closes, so a client dialling from then on finds the new tunnel.
  install(p, gen, *r);
  retire();
  co_return std::pair{p->status(), Error()};
}

asio::awaitable<base::Result<BackendPtr>> Engine::startHoldingSlot(base::Context ctx, ProxyPtr p, Spec spec) {
  auto mine = base::Signal::Create(ex_);
  p->waking = mine;
  auto r = co_await start(std::move(ctx), p, std::move(spec));
  // A later start may have taken the slot; its signal is left in place. The slot is emptied before
  // firing, because a waiter that found it still set would wait on it again.
  if (p->waking == mine) p->waking.reset();
  mine->Fire();
  co_return r;
}

void Engine::install(const ProxyPtr& p, uint64_t gen, BackendPtr be) {
  p->failErr = {};
  p->be = std::move(be);
  p->upAt = SysClock::now();
  setState(*p, State::Up, {});
  base::Spawn(ex_, supervise(p, gen, p->be));
}

void Engine::recordFailure(Proxy& p, const Error& err) {
  p.failedAt = std::chrono::steady_clock::now();
  p.failErr = err;
  setState(p, State::Error, err);
}

asio::awaitable<base::Result<BackendPtr>> Engine::start(base::Context ctx, ProxyPtr p, Spec spec) {
  base::LogFunc plog = [logf = logf_, id = p->id](const std::string& msg) { logf(id, msg); };
  // The starter is copied: the start may outlive the engine.
  Starter starter;
  if (spec.Type == "openvpn") {
    if (!spec.OpenVPN) co_return Error::Of(base::ErrorKind::StartFailed, "openvpn spec missing");
    starter = starters_.openvpn;
  } else if (spec.Type == "wireguard") {
    if (!spec.WireGuard) co_return Error::Of(base::ErrorKind::StartFailed, "wireguard spec missing");
    starter = starters_.wireguard;
  } else {
    co_return Error::Of(base::ErrorKind::StartFailed, "unknown tunnel type " + base::Quote(spec.Type));
  }
  if (!starter)
    co_return Error::Of(base::ErrorKind::StartFailed,
                        "tunnel type " + base::Quote(spec.Type) + " is not available in this build");
  // Deleting the proxy ends its start: otherwise a server that does not
  // answer holds the deleting Put, and keeps being dialled, until the limit.
  auto attempt = ctx.WithCancel();
  // The context and the signal are parameters, not captures: captures would die with the temporary
  // lambda, while parameters live in the coroutine's frame.
  base::Spawn(ex_, [](base::Context attempt, std::shared_ptr<base::Signal> removed) -> asio::awaitable<void> {
    co_await (removed->Wait() || attempt.Wait());
    attempt.Cancel();
  }(attempt, p->removed));
  auto r = co_await starter(attempt, std::move(spec), std::move(plog));
  // Ends the watcher above, which would otherwise wait on until the proxy is deleted.
  attempt.Cancel();
  co_return r;
}

socks5::Dialer Engine::dialer(const ProxyPtr& p) {
  // The proxy owns the listener that is given this function, so a strong reference to the proxy
  // here could form a cycle that keeps both alive.
  return [alive = std::weak_ptr<void>(alive_), this, wp = std::weak_ptr<Proxy>(p)](
             base::Context ctx, std::string network, std::string addr) {
    return dial(alive, this, wp, std::move(ctx), std::move(network), std::move(addr));
  };
}

socks5::Hooks Engine::listenerHooks(const ProxyPtr& p) {
  socks5::Hooks h;
  std::weak_ptr<void> alive = alive_;
  std::weak_ptr<Proxy> wp = p;
  h.log = [this, alive, wp](const std::string& line) {
    auto p = wp.lock();
    if (!p || p->closed || alive.expired()) return;
    Logf(p->id, "socks5: {}", line);
  };
  h.died = [this, alive, wp](const Error& err) {
    auto p = wp.lock();
    if (!p || p->closed || alive.expired()) return;
    // Clients can no longer reach the proxy: its state says so, and the
    // next PUT of the same definition builds a new listener.
    setState(*p, State::Error, err);
    Logf(p->id, "socks5 listener failed: {}", err.Message());
  };
  return h;
}

asio::awaitable<base::Result<base::StreamPtr>> Engine::dial(std::weak_ptr<void> alive, Engine* eng,
                                                            std::weak_ptr<Proxy> wp, base::Context ctx,
                                                            std::string network, std::string addr) {
  auto p = wp.lock();
  if (!p || alive.expired()) co_return ErrProxyRemoved();
  auto be = co_await eng->tunnelFor(ctx, p);
  if (!be) co_return be.error();
  co_return co_await (*be)->Dial(ctx, std::move(network), std::move(addr));
}

std::optional<Status> Engine::Get(const std::string& id) {
  auto p = lookup(id);
  if (!p) return std::nullopt;
  return p->status();
}

std::vector<Status> Engine::List() {
  std::vector<Status> out;
  out.reserve(proxies_.size());
  for (const auto& [id, p] : proxies_) out.push_back(p->status());
  return out;
}

void Engine::Delete(const std::string& id) {
  auto it = proxies_.find(id);
  if (it == proxies_.end()) return;
  ProxyPtr p = std::move(it->second);
  proxies_.erase(it);
  // Set before the listener and the tunnel close, so that the listener's hooks and the supervisor
  // find the proxy closed and do nothing.
  p->closed = true;
  p->removed->Fire();
  if (p->srv) p->srv->Close();
  if (p->be) {
    p->be->Close();
    p->be.reset();
  }
}

void Engine::CloseAll() {
  // Delete erases from the map, so the ids are copied before the first call.
  std::vector<std::string> ids;
  for (const auto& [id, p] : proxies_) ids.push_back(id);
  for (const auto& id : ids) Delete(id);
}

}  // namespace engine
