/*
 * Tests for the proxy engine, with fake tunnels in place of real ones. Most build a Rig inside a
 * coroutine, put a proxy definition, and then act as a SOCKS client, as the app, or as a tunnel
 * that ends. Results are read from the returned status, the fake starter's record of starts and
 * tunnels, the captured log lines and the queue of change notifications. The engine works on the
 * same executor as the test, so waiting is done by co_await in sleeps and polling loops, never by
 * blocking. Many waits are chosen to fit the short timings set in Rig::Fast.
 */
#include <gtest/gtest.h>

#include <limits>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "engine/engine.h"
#include "testutil.h"

namespace {

namespace asio = boost::asio;
using base::Error;
using engine::Spec;
using namespace std::chrono_literals;
using testutil::FakeStarter;

// An engine with fake tunnels whose Dial reaches a local echo server, fast
// timings, and every log line and notification captured.
struct Rig {
  // Members are built in the order of their declaration, whatever the order here: echo before
  // fake, which needs its address, and logs before eng, whose callback writes to it. The callback
  // holds this, so a Rig must stay where it was built.
  explicit Rig(asio::any_io_executor ex, engine::Timing t = Fast())
      : ex(ex), echo(ex), fake(ex, echo.Addr()),
        eng(ex, [this](const std::string& id, const std::string& msg) { logs.push_back(id + ": " + msg); },
            fake.Both(), t) {}
  ~Rig() {
    // Runs before any member is destroyed, so tunnels being closed and log lines being written
    // still find fake, echo and logs alive.
    eng.CloseAll();
    eng.Shutdown();
  }
  static engine::Timing Fast() {
    // The fixed sleeps in the tests are tied to these values: 350 ms outlasts the failure memory
    // of 300 ms and spans three reaper rounds of 100 ms. Change them together.
    engine::Timing t;
    t.failureMemory = 300ms;
    t.reaperPeriod = 100ms;
    t.sleepDrain = 300ms;
    t.sleepPoll = 20ms;
    t.reconnectStep = 50ms;
    return t;
  }
  // An idle of 0 means always on, so Put itself starts the tunnel; a positive one is in seconds
  // and leaves the start to the first client or Wake. The default port 0 suits tests that never
  // connect; the others pass FreeAddr.
  static Spec Def(int64_t idle, std::string listen = "127.0.0.1:0") {
    Spec s;
    s.Listen = std::move(listen);
    s.Type = "wireguard";
    s.Idle = idle;
    // An empty record is enough for the fake starter, but leaving it out is an error of its own.
    s.WireGuard = engine::WireGuardSpec{};
    return s;
  }
  // Notifications waiting in the queue, consumed.
  int Drain() {
    // Only the number of notifications is kept, not their text. As the queue is emptied, the next
    // call counts just what came since, and tests call it for that effect alone.
    int n = 0;
    while (eng.Changed.ready()) {
      eng.Changed.try_receive([](boost::system::error_code, std::string) {});
      n++;
    }
    return n;
  }
  // Counts lines that contain the needle, not occurrences. Each line starts with the proxy's id
  // and a colon, so a needle such as "a: connect failed" can include the id.
  int Count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : logs) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The 45 s limit is meant never to be reached: a test that ends sooner proves that something
  // other than the deadline ended the Put.
  asio::awaitable<std::pair<engine::Status, Error>> Put(std::string id, Spec s) {
    co_return co_await eng.Put(base::Context::Background(ex).WithTimeout(45s), std::move(id), std::move(s));
  }
  asio::any_io_executor ex;
  testutil::EchoServer echo;
  FakeStarter fake;
  std::vector<std::string> logs;
  engine::Engine eng;
};

// Listens on a fixed free port so the test can reach the proxy.
std::string FreeAddr() {
  // The system picks the port, and the acceptor lets go of it on return so that the engine can
  // bind it.
  asio::io_context ioc;
  base::tcp::acceptor a(ioc, base::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return base::EndpointText(a.local_endpoint());
}

// The text must be a numeric address with a port, as FreeAddr gives it: the result of the split is
// used without a check, and names are not resolved.
base::tcp::endpoint Ep(const std::string& addr) {
  auto hp = *base::SplitHostPort(addr);
  return {asio::ip::make_address(hp.first), static_cast<unsigned short>(std::stoi(hp.second))};
}

// Reads exactly as many bytes as were sent, so the connection stays open and can be used again
// afterwards.
asio::awaitable<bool> Echoes(base::tcp::socket& s, std::string msg) {
  co_await testutil::WriteStr(s, msg);
  co_return co_await testutil::ReadN(s, msg.size()) == msg;
}

TEST(Engine, UnchangedDefinitionChangesNothingAndNotifiesNothing) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    auto [st, err] = co_await r.Put("a", Rig::Def(30));
    EXPECT_FALSE(err);
    EXPECT_EQ(st.State, engine::State::Idle);
    EXPECT_EQ(r.Drain(), 1);
    // An equal definition must return the very same status and add nothing to the queue, which the
    // Drain above has just emptied.
    auto [st2, err2] = co_await r.Put("a", Rig::Def(30));
    EXPECT_FALSE(err2);
    EXPECT_EQ(st2, st);
    EXPECT_EQ(r.Drain(), 0);

    auto [up, e3] = co_await r.Put("b", Rig::Def(0));
    EXPECT_EQ(up.State, engine::State::Up);
    EXPECT_EQ(r.fake.starts, 1);
    // Clears what the start of "b" queued, so that the next count shows the repeated Put alone.
    r.Drain();
    auto [up2, e4] = co_await r.Put("b", Rig::Def(0));
    EXPECT_EQ(r.fake.starts, 1);
    EXPECT_EQ(r.Drain(), 0);
    EXPECT_EQ(r.Count("put"), 0);  // logging the put is the API's job

    // Absent and empty DNS lists differ.
    auto withDns = Rig::Def(30);
    // Def leaves DNS unset. An empty list is a different value, so this counts as a changed
    // definition and notifies once.
    withDns.WireGuard->DNS = std::vector<std::string>{};
    co_await r.Put("a", withDns);
    EXPECT_EQ(r.Drain(), 1);
  });
}

TEST(Engine, AlwaysOnFailureIsRetriedByARepeatedPut) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    r.fake.mode = FakeStarter::Mode::Fail;
    // The error is made from text alone, without a kind, so the code CONFIG below has to come from
    // the engine's reading of that text.
    r.fake.failWith = Error::New("private key: not a WireGuard key");
    auto [st, err] = co_await r.Put("a", Rig::Def(0));
    EXPECT_EQ(err.Message(), "private key: not a WireGuard key");
    EXPECT_EQ(st.State, engine::State::Error);
    EXPECT_EQ(st.Code, "CONFIG");
    EXPECT_EQ(st.Error, "private key: not a WireGuard key");
    r.fake.mode = FakeStarter::Mode::Succeed;
    // The same definition again, at once and so within the 300 ms of failure memory: a proxy in
    // error does not count as unchanged, and a Put is not held back by the remembered failure.
    auto [st2, err2] = co_await r.Put("a", Rig::Def(0));
    EXPECT_FALSE(err2);
    EXPECT_EQ(st2.State, engine::State::Up);
    EXPECT_EQ(st2.Code, "");
    EXPECT_EQ(r.fake.starts, 2);
  });
}

TEST(Engine, StartErrorsOfTheEngineItself) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // No back-ends at all: the kind is named.
    std::vector<std::string> logs;
    // Built without starters, unlike in a Rig, and for the same reason closed by hand at the end
    // of the test.
    engine::Engine eng(ex, [&](const std::string&, const std::string& m) { logs.push_back(m); });
    auto ctx = base::Context::Background(ex);
    struct Case { Spec spec; std::string err; };
    Spec unknown = Rig::Def(0);
    // The type is compared exactly, capitals included, so this is an unknown one.
    unknown.Type = "WireGuard";
    Spec noWg = Rig::Def(0);
    noWg.WireGuard.reset();
    Spec noOvpn = Rig::Def(0);
    noOvpn.Type = "openvpn";
    Spec ovpn = noOvpn;
    ovpn.OpenVPN = engine::OpenVPNSpec{};
    // The cases also fix the order of the checks: first the type, then the record that belongs to
    // it, and last the back-end. Without a WireGuard record the missing spec is reported although
    // no back-end exists either.
    std::vector<Case> cases = {
        {unknown, "unknown tunnel type \"WireGuard\""},
        {noWg, "wireguard spec missing"},
        {noOvpn, "openvpn spec missing"},
        {ovpn, "tunnel type \"openvpn\" is not available in this build"},
        {Rig::Def(0), "tunnel type \"wireguard\" is not available in this build"},
    };
    int i = 0;
    // Each case gets an id of its own, p0 to p4, so none is affected by the state another left
    // behind.
    for (const auto& c : cases) {
      auto [st, err] = co_await eng.Put(ctx, "p" + std::to_string(i++), c.spec);
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_EQ(st.State, engine::State::Error);
      EXPECT_EQ(st.Code, "START_FAILED");
    }
    eng.CloseAll();
    eng.Shutdown();
  });
}

TEST(Engine, ListenerFailureIsPortBusyAndKeepsTheOldTunnel) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    // Stays open for the whole test, which keeps the port busy for the second Put.
    base::tcp::acceptor taken(ex, base::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto addr = base::EndpointText(taken.local_endpoint());
    co_await r.Put("a", Rig::Def(0));
    // Only the address differs. The new listener is tried and fails, which puts the proxy in error
    // but neither closes its running tunnel nor drops it from the list.
    auto [st, err] = co_await r.Put("a", Rig::Def(0, addr));
    EXPECT_EQ(err.Message(), "listen tcp " + addr + ": bind: address already in use");
    EXPECT_EQ(st.State, engine::State::Error);
    EXPECT_EQ(st.Code, "PORT_BUSY");
    EXPECT_EQ(st.Open, 0);
    EXPECT_EQ(r.fake.made[0]->closed, 0);  // the tunnel stays held
    EXPECT_EQ(r.eng.List().size(), 1u);
  });
}

TEST(Engine, DeleteDuringAStartSupersedesItAndClosesWhatItStarted) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A start that would finish: what it made is closed.
    Rig r(ex);
    // Leaves a window of 200 ms in which the delete can arrive while the start is still running.
    r.fake.delay = 200ms;
    Error got;
    bool done = false;
    // The task gets references to locals of this coroutine, so the test must not leave before done
    // is set.
    base::Spawn(ex, [](Rig& r, Error& got, bool& done) -> asio::awaitable<void> {
      auto [st, err] = co_await r.Put("a", Rig::Def(0));
      got = err;
      done = true;
    }(r, got, done));
    // Bounded to 1000 rounds, so a start that never comes leads to failed checks instead of an
    // endless wait.
    for (int i = 0; i < 1000 && r.fake.starts < 1; i++) co_await base::Sleep(1ms);  // the start is under way
    r.Drain();
    r.eng.Delete("a");
    EXPECT_EQ(r.Drain(), 0);  // deleting notifies nothing
    while (!done) co_await base::Sleep(10ms);
    EXPECT_EQ(got.Message(), "superseded");
    EXPECT_EQ(engine::ErrorCode(got), "START_FAILED");
    for (const auto& be : r.fake.made) EXPECT_EQ(be->closed, 1);
    EXPECT_FALSE(r.eng.Get("a").has_value());

    // A start that would wait for a silent server until the Put's own limit
    // (45 s here) ends with the delete, and so do the clients waiting on it.
    r.fake.mode = FakeStarter::Mode::Hang;
    r.fake.delay = 0ms;
    done = false;
    auto def = Rig::Def(30, FreeAddr());
    // Defined on demand first, so that "b" exists without a start. The next Put changes only its
    // idle to 0, and that start hangs as the second one of the test.
    co_await r.Put("b", def);
    base::Spawn(ex, [](Rig& r, Spec def, Error& got, bool& done) -> asio::awaitable<void> {
      auto [st, err] = co_await r.Put("b", def);
      got = err;
      done = true;
    }(r, [&] { auto d = def; d.Idle = 0; return d; }(), got, done));
    bool woke = false;
    Error wakeErr;
    // This wait has no deadline, so only the delete can end it. It joins the start already
    // running, hence the count of two below.
    base::Spawn(ex, [](Rig& r, Error& e, bool& woke) -> asio::awaitable<void> {
      auto [st, err] = co_await r.eng.Wake(base::Context::Background(r.ex), "b");
      e = err;
      woke = true;
    }(r, wakeErr, woke));
    for (int i = 0; i < 1000 && r.fake.starts < 2; i++) co_await base::Sleep(1ms);  // the start is under way
    EXPECT_EQ(r.fake.starts, 2);
    r.eng.Delete("b");
    // Far sooner than the 45 s the start would otherwise have waited.
    for (int i = 0; i < 500 && !(done && woke); i++) co_await base::Sleep(10ms);
    EXPECT_TRUE(done && woke);
    if (!done || !woke) co_return;
    // The two callers learn different things: the Put was overtaken by the delete, while the
    // waiting client is told that its proxy no longer exists.
    EXPECT_EQ(got.Message(), "superseded");
    EXPECT_EQ(wakeErr.Message(), "proxy removed");
  });
}

TEST(Engine, ListenerIsKeptOrReplacedByField) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    auto addr = FreeAddr();
    auto def = Rig::Def(30, addr);
    co_await r.Put("a", def);
    // A client relaying through the tunnel.
    auto c = co_await testutil::SocksConnect(Ep(addr), "x", 1);
    // Reply 0 is success in SOCKS5. The first connection also wakes the on-demand tunnel, which
    // becomes made[0].
    EXPECT_EQ(c.reply, 0);
    EXPECT_TRUE(co_await Echoes(*c.sock, "one"));

    // Changing only the nested record keeps the listener; the new tunnel is
    // installed, then the old one is closed and its clients are dropped.
    def.WireGuard->MTU = 1280;
    // The definition is on demand, yet the state is Up at once: a tunnel that was live is replaced
    // by a live one. A sleeping proxy would stay asleep.
    auto [st, err] = co_await r.Put("a", def);
    EXPECT_FALSE(err);
    EXPECT_EQ(st.State, engine::State::Up);
    EXPECT_EQ(r.fake.starts, 2);
    EXPECT_EQ(r.fake.made[0]->closed, 1);
    // Reading to the end gives nothing, which shows that the old client's connection was closed
    // with no bytes left over.
    EXPECT_EQ(co_await testutil::ReadAll(*c.sock), "");
    auto c2 = co_await testutil::SocksConnect(Ep(addr), "x", 1);
    EXPECT_EQ(c2.reply, 0);  // same listener, same address
    // The new client was dialed through the second tunnel, not through the closed one.
    EXPECT_EQ(r.fake.made[1]->dialed.size(), 1u);

    // Changing the credentials replaces the listener and cuts its clients.
    def.User = "u";
    def.Pass = "p";
    co_await r.Put("a", def);
    EXPECT_EQ(co_await testutil::ReadAll(*c2.sock), "");
    // The same address accepts again, this time with the user name and password of the new
    // definition.
    auto c3 = co_await testutil::SocksConnect(Ep(addr), "x", 1, "u", "p");
    EXPECT_EQ(c3.reply, 0);
  });
}

TEST(Engine, RedefiningASleepingProxyStartsNothing) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    auto def = Rig::Def(30);
    co_await r.Put("a", def);
    // The definition really changes here, but with no tunnel running there is nothing to replace,
    // so the new idle time is only stored.
    def.Idle = 60;
    auto [st, err] = co_await r.Put("a", def);
    EXPECT_EQ(st.State, engine::State::Idle);
    EXPECT_EQ(r.fake.starts, 0);
  });
}

TEST(Wake, ABurstOfClientsSharesOneStart) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    // Keeps the start running for 100 ms, long enough for all ten clients to arrive while it is
    // under way.
    r.fake.delay = 100ms;
    auto addr = FreeAddr();
    co_await r.Put("a", Rig::Def(30, addr));
    int ok = 0;
    int finished = 0;
    for (int i = 0; i < 10; i++) {
      // The address and the number are copied into each task, since the loop moves on before the
      // tasks finish; the two counters are shared by reference. A different text for each client
      // would reveal mixed-up streams.
      base::Spawn(ex, [](std::string addr, int i, int& ok, int& finished) -> asio::awaitable<void> {
        auto c = co_await testutil::SocksConnect(Ep(addr), "h", 80);
        if (c.reply == 0 && co_await Echoes(*c.sock, "msg" + std::to_string(i))) ok++;
        finished++;
      }(addr, i, ok, finished));
    }
    while (finished < 10) co_await base::Sleep(10ms);
    EXPECT_EQ(ok, 10);
    EXPECT_EQ(r.fake.starts, 1);
    EXPECT_EQ(r.Count("connected in"), 1);
    // Only the start is shared; each client still has a connection of its own through the tunnel.
    EXPECT_EQ(r.fake.made[0]->dialed.size(), 10u);
    EXPECT_EQ(r.eng.Get("a").value().State, engine::State::Up);
  });
}

TEST(Wake, AFailureIsRememberedForAWhile) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    r.fake.mode = FakeStarter::Mode::Fail;
    auto addr = FreeAddr();
    co_await r.Put("a", Rig::Def(30, addr));
    auto c1 = co_await testutil::SocksConnect(Ep(addr), "h", 80);
    // Reply 5 is "connection refused" in SOCKS5, the answer a client gets when the tunnel cannot
    // be started.
    EXPECT_EQ(c1.reply, 5);
    EXPECT_EQ(r.fake.starts, 1);
    EXPECT_EQ(r.Count("a: connect failed: start refused"), 1);
    auto st = r.eng.Get("a").value();
    EXPECT_EQ(st.State, engine::State::Error);
    EXPECT_EQ(st.Code, "START_FAILED");
    auto c2 = co_await testutil::SocksConnect(Ep(addr), "h", 80);
    EXPECT_EQ(c2.reply, 5);
    // A Wake within the memory time gets the stored error, just as the second client did, without
    // a new start or a second log line.
    auto [wst, werr] = co_await r.eng.Wake(base::Context::Background(ex), "a");
    EXPECT_EQ(werr.Message(), "start refused");
    EXPECT_EQ(r.fake.starts, 1);  // remembered: no new attempt
    EXPECT_EQ(r.Count("connect failed"), 1);
    // Just past the 300 ms failure memory, so the next client is allowed to cause a new start.
    co_await base::Sleep(350ms);
    r.fake.mode = FakeStarter::Mode::Succeed;
    auto c3 = co_await testutil::SocksConnect(Ep(addr), "h", 80);
    EXPECT_EQ(c3.reply, 0);
    EXPECT_EQ(r.fake.starts, 2);
  });
}

TEST(Wake, WaitersGiveUpWithTheirOwnDeadlineAndUnknownIdsAreRemoved) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    r.fake.mode = FakeStarter::Mode::Hang;
    co_await r.Put("a", Rig::Def(30));
    // The first waiter causes the start and keeps a limit of 10 s, so the start is still running
    // when the second waiter gives up.
    base::Spawn(ex, [](Rig& r) -> asio::awaitable<void> {
      co_await r.eng.Wake(base::Context::Background(r.ex).WithTimeout(10s), "a");
    }(r));
    co_await base::Sleep(20ms);
    auto [st, err] = co_await r.eng.Wake(base::Context::Background(ex).WithTimeout(100ms), "a");
    // The second waiter fails by its own 100 ms limit. The shared start goes on, so the state is
    // still Connecting and no second start was made.
    EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded()));
    EXPECT_EQ(engine::ErrorCode(err), "TIMEOUT");
    EXPECT_EQ(st.State, engine::State::Connecting);
    EXPECT_EQ(r.fake.starts, 1);

    // An id that never existed gives the same error as a deleted one, together with an empty
    // status.
    auto [est, eerr] = co_await r.eng.Wake(base::Context::Background(ex), "nobody");
    EXPECT_EQ(eerr.Message(), "proxy removed");
    EXPECT_EQ(est, engine::Status{});
  });
}

TEST(Wake, ARedefinitionRacingAWakeInstallsOnlyTheNewestTunnel) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    r.fake.delay = 150ms;
    auto addr = FreeAddr();
    co_await r.Put("a", Rig::Def(30, addr));
    testutil::SocksResult c;
    bool done = false;
    base::Spawn(ex, [](std::string addr, testutil::SocksResult& c, bool& done) -> asio::awaitable<void> {
      c = co_await testutil::SocksConnect(Ep(addr), "h", 80);
      done = true;
    }(addr, c, done));
    // Places the redefinition 50 ms into a start that takes 150 ms.
    co_await base::Sleep(50ms);
    co_await r.Put("a", Rig::Def(60, addr));  // redefined while the first start runs
    while (!done) co_await base::Sleep(10ms);
    EXPECT_EQ(c.reply, 0);
    // The overtaken start is not reused: a second one runs with the new definition, the tunnel of
    // the first is closed, and only the second logs "connected in". The client keeps waiting
    // throughout and is served by the newer tunnel.
    EXPECT_EQ(r.fake.starts, 2);
    EXPECT_EQ(r.fake.specs[1].Idle, 60);
    EXPECT_EQ(r.fake.made[0]->closed, 1);
    EXPECT_EQ(r.fake.made[1]->closed, 0);
    EXPECT_EQ(r.fake.made[1]->dialed.size(), 1u);
    EXPECT_EQ(r.Count("connected in"), 1);
  });
}

TEST(Wake, APutStartOccupiesTheWakeSlot) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    r.fake.delay = 150ms;
    auto addr = FreeAddr();
    bool put = false;
    base::Spawn(ex, [](Rig& r, std::string addr, bool& put) -> asio::awaitable<void> {
      co_await r.Put("a", Rig::Def(0, addr));
      put = true;
    }(r, addr, put));
    co_await base::Sleep(30ms);
    // The listener already accepts clients while the Put's start is running. This one arrives
    // about 30 ms into the 150 ms and waits for that start instead of causing another.
    auto c = co_await testutil::SocksConnect(Ep(addr), "h", 80);
    EXPECT_EQ(c.reply, 0);
    EXPECT_TRUE(put);
    EXPECT_EQ(r.fake.starts, 1);
  });
}

TEST(Sleep, ClosesOnlyAnIdleOnDemandTunnel) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    // Always on: nothing happens.
    co_await r.Put("on", Rig::Def(0));
    // The result is optional because the id may be unknown, as the last check of this test shows.
    auto found = co_await r.eng.Sleep("on");
    CO_ASSERT(found.has_value());
    auto s1 = *found;
    EXPECT_EQ(s1.State, engine::State::Up);
    EXPECT_EQ(r.fake.made[0]->closed, 0);

    // On demand with a client relaying past the drain wait: nothing happens.
    auto addr = FreeAddr();
    co_await r.Put("od", Rig::Def(30, addr));
    auto c = co_await testutil::SocksConnect(Ep(addr), "h", 80);
    EXPECT_EQ(c.reply, 0);
    auto t0 = base::Clock::now();
    auto s2Found = co_await r.eng.Sleep("od");
    CO_ASSERT(s2Found.has_value());
    auto s2 = *s2Found;
    // Sleep gives clients up to sleepDrain, 300 ms here, to leave before it gives up. The check
    // asks for 250 ms to allow some tolerance.
    EXPECT_GE(base::Clock::now() - t0, 250ms);
    EXPECT_EQ(s2.State, engine::State::Up);
    EXPECT_EQ(s2.Conns, 1);
    EXPECT_EQ(r.Count("asked by the app"), 0);

    // The client leaves: the tunnel is closed.
    c.sock->close();
    // Gives the engine time to notice that the client has gone; until then it would still count as
    // a connection.
    co_await base::Sleep(30ms);
    auto s3Found = co_await r.eng.Sleep("od");
    CO_ASSERT(s3Found.has_value());
    auto s3 = *s3Found;
    EXPECT_EQ(s3.State, engine::State::Idle);
    // The byte count goes back to zero once the tunnel is closed. made[1] is the tunnel of "od",
    // as "on" was started first.
    EXPECT_EQ(s3.RX, 0u);
    EXPECT_EQ(r.fake.made[1]->closed, 1);
    EXPECT_EQ(r.Count("od: tunnel closed (asked by the app)"), 1);

    // During a wake attempt: nothing happens.
    r.fake.delay = 200ms;
    base::Spawn(ex, [](Rig& r) -> asio::awaitable<void> {
      co_await r.eng.Wake(base::Context::Background(r.ex), "od");
    }(r));
    co_await base::Sleep(20ms);
    // Comes about 20 ms into a start of 200 ms, so the attempt is left alone and reported as
    // Connecting.
    auto s4Found = co_await r.eng.Sleep("od");
    CO_ASSERT(s4Found.has_value());
    auto s4 = *s4Found;
    EXPECT_EQ(s4.State, engine::State::Connecting);
    auto missing = co_await r.eng.Sleep("missing");
    EXPECT_FALSE(missing.has_value());
  });
}

TEST(Reaper, ClosesAnIdleTunnelAfterItsIdleTimeAndNeverOneInUse) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    auto addr = FreeAddr();
    co_await r.Put("a", Rig::Def(1, addr));
    // A Wake brings the tunnel up without any client, so its idle time of 1 s begins to run
    // straight away.
    auto [st, err] = co_await r.eng.Wake(base::Context::Background(ex), "a");
    EXPECT_EQ(st.State, engine::State::Up);
    auto up = base::Clock::now();
    while (r.eng.Get("a").value().State == engine::State::Up && base::Clock::now() - up < 5s) co_await base::Sleep(10ms);
    auto took = base::Clock::now() - up;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 1s + 500ms);  // its idle time, the reaper's tick and a loaded machine's slack
    EXPECT_EQ(r.Count("a: no connection for 1s, tunnel closed"), 1);

    // A client holding a connection keeps the tunnel however long.
    auto c = co_await testutil::SocksConnect(Ep(addr), "h", 80);
    EXPECT_EQ(c.reply, 0);
    // Longer than the idle time plus one reaper round, 1.1 s, so only the open connection can have
    // kept the tunnel. The count below is still 1 from the first part.
    co_await base::Sleep(1500ms);
    EXPECT_EQ(r.eng.Get("a").value().State, engine::State::Up);
    EXPECT_EQ(r.Count("no connection for"), 1);
  });
}

TEST(Reaper, AnIdleBeyondTheClocksRangeMeansLongerThanTheProcessRuns) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    // In nanoseconds 10000000000 s is 10^19, above the largest signed 64-bit value of about 9.2 ×
    // 10^18. A plain conversion would overflow and could make the tunnel look idle for too long
    // already.
    for (int64_t idle : {int64_t(10000000000), std::numeric_limits<int64_t>::max()}) {
      auto id = std::to_string(idle);
      co_await r.Put(id, Rig::Def(idle));
      auto [st, err] = co_await r.eng.Wake(base::Context::Background(ex), id);
      EXPECT_EQ(st.State, engine::State::Up);
    }
    co_await base::Sleep(350ms);  // three of the reaper's rounds
    for (const auto& st : r.eng.List()) EXPECT_EQ(st.State, engine::State::Up) << st.ID;
    EXPECT_EQ(r.Count("no connection for"), 0);
  });
}

TEST(Engine, DestroyingItClosesEverythingAndLeavesNoTaskBehindThatTouchesIt) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testutil::EchoServer echo(ex);
    FakeStarter fake(ex, echo.Addr());
    std::vector<std::string> logs;
    auto t = Rig::Fast();
    t.failureMemory = 1ms;
    t.reconnectStep = 300ms;  // ends after the engine is gone
    // Held by pointer, without a Rig, so that the test can destroy the engine while echo, fake and
    // logs live on and show whether anything still uses them.
    auto eng = std::make_unique<engine::Engine>(
        ex, [&](const std::string& id, const std::string& m) { logs.push_back(id + ": " + m); }, fake.Both(), t);
    auto ctx = base::Context::Background(ex).WithTimeout(5s);

    // An always-on tunnel relaying a client.
    auto upAddr = FreeAddr();
    co_await eng->Put(ctx, "up", Rig::Def(0, upAddr));
    auto relaying = co_await testutil::SocksConnect(Ep(upAddr), "h", 80);
    EXPECT_EQ(relaying.reply, 0);
    // An always-on tunnel that ended and waits between reconnect attempts.
    co_await eng->Put(ctx, "down", Rig::Def(0));
    // Set before the tunnel ends, so that the rebuild fails. The starts up to here are 1 for "up",
    // 2 for "down" and 3 for its first reconnect attempt; the client of "demand" causes the
    // fourth.
    fake.mode = FakeStarter::Mode::Fail;
    fake.made[1]->End(Error::New("gone"));
    while (fake.starts < 3) co_await base::Sleep(5ms);
    // An on-demand tunnel whose start for a client is under way.
    fake.mode = FakeStarter::Mode::Succeed;
    fake.delay = 200ms;
    auto demandAddr = FreeAddr();
    co_await eng->Put(ctx, "demand", Rig::Def(30, demandAddr));
    // A start value the test sets itself, different from the 0 of success; the check at the end
    // only demands that the client was not served.
    int reply = -2;
    base::Spawn(ex, [](std::string addr, int& reply) -> asio::awaitable<void> {
      auto c = co_await testutil::SocksConnect(Ep(addr), "h", 80);
      reply = c.reply;
    }(demandAddr, reply));
    while (fake.starts < 4) co_await base::Sleep(5ms);

    const size_t logged = logs.size();
    // No CloseAll or Shutdown comes first: the destructor alone has to close the tunnels and
    // listeners and end the waiting tasks.
    eng.reset();
    // Two tunnels from four starts: the failed attempt made none, and the start for "demand" is
    // still in its 200 ms delay.
    CO_ASSERT(fake.made.size() == 2u);
    EXPECT_EQ(fake.made[0]->closed, 1);
    // The relayed client is cut, and nobody listens any more.
    EXPECT_EQ(co_await testutil::ReadAll(*relaying.sock), "");
    for (const auto& addr : {upAddr, demandAddr}) {
      base::tcp::socket s(ex);
      // A failed connect is the expected outcome here, for both the proxy that was up and the one
      // still starting.
      auto [ec] = co_await s.async_connect(Ep(addr), base::use_nothrow);
      EXPECT_TRUE(ec) << addr;
    }
    // The start under way ends with its proxy, the reconnect pause ends:
    // nothing more is made, and neither reaches the engine (ASan would see it).
    co_await base::Sleep(400ms);
    // The 400 ms wait outlasts both the reconnect pause of 300 ms and the start delay of 200 ms,
    // so a task left behind would have shown itself by now.
    EXPECT_EQ(fake.starts, 4);
    EXPECT_EQ(fake.made.size(), 2u);
    EXPECT_NE(reply, 0);
    EXPECT_EQ(logs.size(), logged);
  });
}

TEST(Supervise, AnOnDemandTunnelEndingWithoutClientsGoesToSleep) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    co_await r.Put("a", Rig::Def(30));
    co_await r.eng.Wake(base::Context::Background(ex), "a");
    // An empty Error means the tunnel ended without a reason, which the log line shows as <nil>.
    r.fake.made[0]->End(Error());
    co_await base::Sleep(20ms);
    auto st = r.eng.Get("a").value();
    EXPECT_EQ(st.State, engine::State::Idle);
    // The end is counted although nothing is rebuilt: the proxy goes to sleep and the number of
    // starts stays at 1.
    EXPECT_EQ(st.Reconnects, 1);
    EXPECT_EQ(r.Count("a: tunnel ended (<nil>) with no client connection, asleep"), 1);
    EXPECT_EQ(r.fake.starts, 1);
  });
}

// A laptop's monotonic clock stops in its sleep while the wall clock runs
// on; a stopped process sees both clocks jump: the engine then has every
// live tunnel confirm itself, and only then.
TEST(SleepWatch, ASleepOrAStopChecksEveryLiveTunnel) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Shared pointers, because the clock functions are copied into the engine's timing and called
    // later, while the test moves the clocks by changing the values they point to.
    auto skew = std::make_shared<std::chrono::milliseconds>(0);
    engine::Timing t = Rig::Fast();
    // The watch looks at the clocks every 20 ms and takes a jump for a sleep only beyond the gap
    // of 10 s.
    t.clockLook = 20ms;
    t.sleepGap = 10s;
    auto late = std::make_shared<std::chrono::milliseconds>(0);
    auto looks = std::make_shared<int>(0);
    t.wallClock = [skew, looks] {
      ++*looks;
      return engine::SysClock::now() + *skew;
    };
    t.monoClock = [late] { return std::chrono::steady_clock::now() + *late; };
    Rig r(ex, t);
    // Until the watch has looked at the clocks as they are now.
    auto looked = [looks]() -> asio::awaitable<void> {
      // Two more looks, not one: a look already under way may have read the clocks before the test
      // changed them. Since looked is a named lambda, its capture stays alive while its coroutine
      // is suspended.
      const int n = *looks;
      while (*looks < n + 2) co_await base::Sleep(5ms);
    };
    co_await r.Put("up", Rig::Def(0));
    co_await r.Put("asleep", Rig::Def(30));
    co_await r.Put("ended", Rig::Def(0));
    // "asleep" never started a tunnel, so made[1] belongs to "ended". Hang then keeps its
    // rebuilding unfinished for the rest of the test.
    r.fake.made[1]->End(Error::New("gone"));  // being rebuilt: no tunnel to check
    r.fake.mode = FakeStarter::Mode::Hang;
    co_await base::Sleep(100ms);
    *skew = 9s;  // a wall clock set forward a little is no sleep
    co_await looked();
    EXPECT_EQ(r.fake.made[0]->checks, 0);
    *skew = 9s + 3600s;
    // The wall clock has moved a further 3600 s while the monotonic one ran on as usual, far
    // beyond the gap, so the live tunnel is checked once.
    co_await looked();
    EXPECT_EQ(r.fake.made[0]->checks, 1);
    EXPECT_EQ(r.fake.made[1]->checks, 0);
    EXPECT_EQ(r.Count("up: the engine was asleep or stopped for about 1h0m0s: checking the tunnel"), 1);
    EXPECT_EQ(r.Count("asleep: the engine was asleep"), 0);
    EXPECT_EQ(r.Count("ended: the engine was asleep"), 0);
    // A stopped process: both clocks moved on, the look came an hour late.
    *skew += 3600s;
    *late += 3600s;
    // Both clocks jumped by the same hour, so the difference between them has not changed. Only
    // the lateness of the look, measured on the monotonic clock, can reveal this stop.
    co_await looked();
    EXPECT_EQ(r.fake.made[0]->checks, 2);
  });
}

TEST(Supervise, ReconnectPausesGrowAndTheLoopStopsOnSuccess) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto t = Rig::Fast();
    t.failureMemory = 1ms;
    // Caps the growth of the pauses at 3 × 50 ms, which is why the fourth one is 150 ms again and
    // not 200 ms.
    t.reconnectMaxSteps = 3;
    Rig r(ex, t);
    co_await r.Put("a", Rig::Def(0));
    r.fake.mode = FakeStarter::Mode::Fail;
    std::vector<base::Clock::time_point> at;
    r.fake.made[0]->End(Error::New("link lost"));
    co_await base::Sleep(5ms);
    auto st = r.eng.Get("a").value();
    EXPECT_EQ(r.Count("a: tunnel ended (link lost), reconnecting"), 1);
    // The attempts, timed where they begin: pauses of 50, 100, 150, 150 ms.
    // A timer never fires early, so each pause is at least its length; a
    // busy machine may stretch it.
    auto t0 = base::Clock::now();
    while (r.fake.starts < 6 && base::Clock::now() - t0 < 3s) co_await base::Sleep(2ms);
    // The first entry is the start made by Put and is left out. Five attempts remain, which give
    // the four pauses to compare, hence the wait for six starts.
    at.assign(r.fake.startedAt.begin() + 1, r.fake.startedAt.end());
    EXPECT_GE(at.size(), 5u);
    std::vector<int> want = {50, 100, 150, 150};
    // The second bound keeps the index inside want, since a further attempt may have begun by the
    // time the list is copied.
    for (size_t i = 1; i < at.size() && i <= want.size(); i++) {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count();
      EXPECT_GE(gap, want[i - 1] - 1) << "pause " << i;
      EXPECT_LT(gap, want[i - 1] + 250) << "pause " << i;
    }
    EXPECT_EQ(r.Count("a: reconnect attempt 1 failed: start refused"), 1);
    EXPECT_EQ(r.Count("a: reconnect attempt 4 failed: start refused"), 1);
    r.fake.mode = FakeStarter::Mode::Succeed;
    auto w = base::Clock::now();
    while (r.eng.Get("a").value().State != engine::State::Up && base::Clock::now() - w < 2s) co_await base::Sleep(5ms);
    st = r.eng.Get("a").value();
    EXPECT_EQ(st.State, engine::State::Up);
    // Several attempts failed, yet the count is 1: it counts how often the tunnel ended, not how
    // often a rebuild was tried.
    EXPECT_EQ(st.Reconnects, 1);
    int starts = r.fake.starts;
    co_await base::Sleep(300ms);
    EXPECT_EQ(r.fake.starts, starts);  // the loop has ended

    // A second end counts again, though reconnection succeeded in between.
    r.fake.made.back()->End(Error::New("again"));
    co_await base::Sleep(100ms);
    EXPECT_EQ(r.eng.Get("a").value().Reconnects, 2);
    // A successful Put with a new definition resets the count.
    auto [pst, perr] = co_await r.Put("a", Rig::Def(-1));
    // An idle of -1 differs from the 0 before it, so this Put is a real change. An equal
    // definition would have left everything as it was, the count included.
    EXPECT_EQ(pst.Reconnects, 0);
  });
}

TEST(Supervise, AuthFailureStopsReconnectingWithoutALogLine) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    co_await r.Put("a", Rig::Def(0));
    r.fake.mode = FakeStarter::Mode::Fail;
    // The failure is recognised through the prefix in front of it, so wrapping the error does not
    // hide the AUTH_FAILED code.
    r.fake.failWith = Error::Prefix("TLS handshake: ", base::ErrAuthFailed());
    r.fake.made[0]->End(Error::New("gone"));
    // Pauses of 50, 100 and 150 ms would fit in this wait. Only two starts, the Put's and one
    // attempt, therefore show that the loop gave up at once.
    co_await base::Sleep(400ms);
    auto st = r.eng.Get("a").value();
    EXPECT_EQ(st.State, engine::State::Error);
    EXPECT_EQ(st.Code, "AUTH_FAILED");
    EXPECT_EQ(r.fake.starts, 2);
    EXPECT_EQ(r.Count("reconnect attempt"), 0);
  });
}

TEST(Supervise, DeletingDuringAPauseEndsTheLoop) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto t = Rig::Fast();
    t.reconnectStep = 200ms;
    t.failureMemory = 1ms;
    Rig r(ex, t);
    co_await r.Put("a", Rig::Def(0));
    r.fake.mode = FakeStarter::Mode::Fail;
    r.fake.made[0]->End(Error::New("gone"));
    co_await base::Sleep(50ms);
    // The first attempt follows the end without a pause: one start by Put and one attempt. The
    // loop is now in its 200 ms pause, where the delete finds it.
    EXPECT_EQ(r.fake.starts, 2);
    r.eng.Delete("a");
    // Well past the rest of the pause, so a loop that outlived its proxy would have made another
    // attempt by now.
    co_await base::Sleep(600ms);
    EXPECT_EQ(r.fake.starts, 2);
    EXPECT_EQ(r.Count("reconnect attempt 1 failed"), 1);
    EXPECT_EQ(r.Count("reconnect attempt 2"), 0);
  });
}

// The descriptor of this process's socket listening on `port`, or -1.
int ListeningFd(unsigned short port) {
  for (int fd = 0; fd < 4096; fd++) {
    sockaddr_storage ss{};
    // Both length variables are overwritten by the calls, so they are set afresh for each
    // descriptor.
    socklen_t len = sizeof ss;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    // Connections accepted by a listener have the same local port, so the port alone would not do;
    // this option is set only on the listening socket.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || !listening) continue;
    // The port is stored in network byte order and must be converted before it is compared.
    if (ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) return fd;
  }
  return -1;
}

TEST(Engine, AListenerThatDiesSaysSoAndTheSameDefinitionRebuildsIt) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    auto addr = FreeAddr();
    auto def = Rig::Def(30, addr);
    co_await r.Put("a", def);
    int fd = ListeningFd(Ep(addr).port());
    // The descriptor still belongs to the engine. The test shuts it down but does not close it, so
    // the number cannot be reused while the engine holds it.
    CO_ASSERT(fd >= 0);
    ::shutdown(fd, SHUT_RD);  // every accept on it fails from now on
    auto t0 = base::Clock::now();
    while (r.eng.Get("a").value().State != engine::State::Error && base::Clock::now() - t0 < 2s) co_await base::Sleep(5ms);
    auto st = r.eng.Get("a").value();
    EXPECT_EQ(st.State, engine::State::Error);
    EXPECT_EQ(st.Code, "START_FAILED");
    // After the shutdown, accept fails with EINVAL on Linux, which gives the words "invalid
    // argument".
    EXPECT_EQ(st.Error, "accept tcp " + addr + ": invalid argument");
    EXPECT_EQ(r.Count("a: socks5 listener failed: accept tcp"), 1);

    // Normally an equal definition changes nothing, but a proxy in error is rebuilt. The new
    // listener takes the same address, and the proxy returns to Idle because its tunnel was never
    // started.
    auto [st2, err] = co_await r.Put("a", def);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(st2.State, engine::State::Idle);
    auto c = co_await testutil::SocksConnect(Ep(addr), "h", 80);
    EXPECT_EQ(c.reply, 0);
    EXPECT_TRUE(co_await Echoes(*c.sock, "rebuilt"));
  });
}

TEST(Engine, TheChangedQueueDropsWhenFull) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig r(ex);
    // Each new proxy queues one notification and nobody reads them, so of 1100 the queue keeps
    // 1024 and 76 are dropped. The Puts neither wait nor fail because of it: all the proxies exist
    // afterwards.
    for (int i = 0; i < 1100; i++) co_await r.Put("p" + std::to_string(i), Rig::Def(30 + (i % 2)));
    EXPECT_EQ(r.Drain(), 1024);
    EXPECT_EQ(r.eng.List().size(), 1100u);
    EXPECT_EQ(r.eng.Get("p1099").value().State, engine::State::Idle);
  });
}

}  // namespace
