// The WireGuard back-end: key conversion, start-up refusals, the
// configuration it writes, the first-handshake wait, and, against
// wireguard-go in a namespace, the watchdog taking a proxy through
// "reconnecting" and back to "up".
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "testutil.h"
#include "tunnel/wireguard.h"
#include "wgserver.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tunnel::B64Hex;
using tunnel::StartWireGuard;

const std::string kKey = "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE=";  // 32 times 'a'
// The letter 'a' is 0x61, so the 32 key bytes become 64 hex digits.
const std::string kKeyHex = [] {
  std::string h;
  for (int i = 0; i < 32; i++) h += "61";
  return h;
}();

TEST(WireGuardBackend, KeyConversion) {
  EXPECT_EQ(*B64Hex(kKey), kKeyHex);
  // Surrounding spaces and line breaks are trimmed before decoding.
  EXPECT_EQ(*B64Hex("  " + kKey + "\n"), kKeyHex);
  // The unlabelled cases are an empty key, one of 3 bytes, one without its padding, one with a
  // character outside the alphabet and one with padding in the middle. They share one message,
  // which does not quote the key.
  for (std::string bad : {"", "YWFh", "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYQ==" /* 31 bytes */,
                          "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh" /* 33 bytes */,
                          "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE", "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYW!=",
                          "YWFhYWFhYWFhYWFhYWFh=WFhYWFhYWFhYWFhYWFhYWE="}) {
    auto r = B64Hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "not a WireGuard key");
  }
}

// The defaults form a definition that starts, so a test changes only the field it is about. Zero
// for `mtu` and `keepalive` and an empty `psk` mean not set; the default endpoint is on loopback.
struct Args {
  std::string priv = kKey, address = "10.64.0.2/32";
  std::vector<std::string> dns;
  int64_t mtu = 0;
  std::string peer = kKey, psk, endpoint = "127.0.0.1:9";
  int64_t keepalive = 0;
};

base::Result<std::shared_ptr<tunnel::WireGuard>> Start(asio::io_context& ioc, const Args& a,
                                                       base::LogFunc log = nullptr) {
  engine::WireGuardSpec cfg{.PrivateKey = a.priv, .Address = a.address, .DNS = a.dns, .MTU = a.mtu,
                            .PeerPublicKey = a.peer, .PresharedKey = a.psk, .Endpoint = a.endpoint,
                            .Keepalive = a.keepalive};
  return StartWireGuard(ioc.get_executor(), cfg, std::move(log));
}

// Each case spoils one field of a valid definition and expects the complete error text, which
// names the field or quotes the value at fault.
TEST(WireGuardBackend, StartRefusesBadDefinitionsByName) {
  struct Case {
    std::function<void(Args&)> change;
    std::string err;
  };
  // The oversized numbers would look valid if narrowed before the check: 2^32 + 1420 cut to 32
  // bits is 1420, a good MTU, and 10000000000 cut to 16 bits is 58368, a permitted keepalive,
  // while 65536 would become 0 and read as not set.
  std::vector<Case> cases = {
      {[](Args& a) { a.address = "10.64.0.2"; }, "address: netip.ParsePrefix(\"10.64.0.2\"): no '/'"},
      {[](Args& a) { a.address = "bogus/32"; },
       "address: netip.ParsePrefix(\"bogus/32\"): ParseAddr(\"bogus\"): unable to parse IP"},
      {[](Args& a) { a.address = "10.0.0.1/33"; }, "address: netip.ParsePrefix(\"10.0.0.1/33\"): prefix length out of range"},
      {[](Args& a) { a.address = ""; }, "address: netip.ParsePrefix(\"\"): no '/'"},
      {[](Args& a) { a.mtu = 100; }, "netstack: bad MTU 100"},
      {[](Args& a) { a.mtu = (int64_t(1) << 32) + 1420; }, "netstack: bad MTU 4294968716"},
      {[](Args& a) { a.priv = "YWFh"; }, "private key: not a WireGuard key"},
      {[](Args& a) { a.peer = ""; }, "peer key: not a WireGuard key"},
      {[](Args& a) { a.psk = "nope"; }, "preshared key: not a WireGuard key"},
      {[](Args& a) { a.keepalive = 65536; }, "keepalive: 65536 s is beyond the 65535 s the protocol allows"},
      {[](Args& a) { a.keepalive = int64_t(10000000000); },
       "keepalive: 10000000000 s is beyond the 65535 s the protocol allows"},
      {[](Args& a) { a.endpoint = "no port"; }, "wireguard config: invalid endpoint \"no port\""},
      // A line break cannot smuggle lines into the device's configuration.
      {[](Args& a) { a.endpoint = "127.0.0.1:9\nreplace_peers=true"; },
       "wireguard config: invalid endpoint \"127.0.0.1:9\\nreplace_peers=true\""},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    // Fresh arguments for each case, so one case's damage does not carry into the next.
    Args a;
    c.change(a);
    auto r = Start(ioc, a);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
    // Every one is the definition's fault, whatever words it quotes.
    EXPECT_EQ(engine::ErrorCode(r.error()), "CONFIG") << c.err;
  }
  // A name that does not resolve is no listener's trouble, "bind" or not.
  EXPECT_EQ(engine::ErrorCode(tunnel::ErrUnresolvedEndpoint("binder.example.net:51820")), "START_FAILED");
}

// Starts the back-end twice, first with the bare minimum and then with every optional setting, and
// compares the whole configuration text, so the order of the lines is checked as well as their
// content.
TEST(WireGuardBackend, StartUsesTheFirstAddressAndWritesTheConfigurationInOrder) {
  asio::io_context ioc;
  Args a;
  a.address = " 10.64.0.2/32 , fd00::2/128";
  // An unusable DNS entry does not stop the start, and neither do stray spaces here or in the
  // address list.
  a.dns = {" 1.1.1.1 ", "bogus", "9.9.9.9"};
  auto wg = Start(ioc, a);
  ASSERT_TRUE(wg) << wg.error().Message();
  EXPECT_EQ((*wg)->Stack()->LocalAddress().to_string(), "10.64.0.2");
  EXPECT_EQ((*wg)->Stack()->MTU(), 1420);
  // Private and preshared keys are shown as 64 stars, one for each hex digit they hide; the peer's
  // public key stays readable.
  const std::string stars(64, '*');
  EXPECT_EQ((*wg)->ConfigText(), "private_key=" + stars + "\npublic_key=" + kKeyHex +
                                     "\nendpoint=127.0.0.1:9\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
  // With no keepalive set the watchdog stays off; the second start, with 25 s, expects it to run.
  EXPECT_FALSE((*wg)->WatchdogRunning());
  (*wg)->Close();

  // The optional lines come after the allowed addresses, preshared key first. The MTU is set on
  // the stack and does not appear in the text.
  a.psk = kKey;
  a.keepalive = 25;
  a.mtu = 1280;
  wg = Start(ioc, a);
  ASSERT_TRUE(wg);
  EXPECT_EQ((*wg)->Stack()->MTU(), 1280);
  EXPECT_EQ((*wg)->ConfigText(), "private_key=" + stars + "\npublic_key=" + kKeyHex +
                                     "\nendpoint=127.0.0.1:9\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\npreshared_key=" +
                                     stars + "\npersistent_keepalive_interval=25\n");
  EXPECT_TRUE((*wg)->WatchdogRunning());
  // Closing twice closes once; Done stays fired.
  (*wg)->Close();
  (*wg)->Close();
  EXPECT_TRUE((*wg)->Done()->Fired());
  // A close asked for by the owner leaves no error, unlike a tunnel that ended by itself.
  EXPECT_FALSE((*wg)->Err());
  // Lets whatever Close left on the loop finish before the loop is destroyed.
  ioc.run_for(50ms);
}

// Four waits against a peer that never answers: one ended by its own limit, one by its context,
// one through the engine's start function and one from an IPv6 address. The same socket serves
// them all, and its counter shows how many handshakes went out.
TEST(WireGuardBackend, WaitHandshakeGivesUpAfterItsLimitHavingStartedOneHandshake) {
  asio::io_context ioc;
  // A silent peer: a UDP socket that counts what reaches it.
  asio::ip::udp::socket silent(ioc, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int datagrams = 0;
  std::array<uint8_t, 2048> buf;
  asio::ip::udp::endpoint from;
  // The handler arms the next receive itself through this variable, which it holds by reference,
  // so the variable and the buffers must outlive every run of the loop below.
  std::function<void()> receive = [&] {
    silent.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, size_t n) {
      if (ec) return;
      // A WireGuard handshake initiation is 148 bytes long and starts with message type 1, so
      // other datagrams add nothing to the count.
      datagrams += n == 148 && buf[0] == 1;
      receive();
    });
  };
  receive();
  Args a;
  // The socket was bound to port 0, so the port the system picked is read back from it.
  a.endpoint = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto wg = Start(ioc, a);
  ASSERT_TRUE(wg);
  base::Error err;
  auto t0 = std::chrono::steady_clock::now();
  // The coroutine owns a reference to the tunnel and hands its result back through `err`. The loop
  // below stops as soon as that is set, which relies on the wait failing; a wait that succeeded
  // would leave it empty and use up the 5 s bound.
  base::Spawn(ioc.get_executor(), [](std::shared_ptr<tunnel::WireGuard> wg, base::Error& err) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    err = co_await wg->WaitHandshake(base::Context::Background(ex), 1500ms);
  }(*wg, err));
  while (!err && std::chrono::steady_clock::now() - t0 < 5s) ioc.run_for(10ms);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.Message(), "no WireGuard handshake with the server");
  // Slightly under the 1500 ms limit, because the clock was started before the coroutine was.
  EXPECT_GE(took, 1400ms);
  // WireGuard repeats an unanswered initiation only after about 5 s, so a 1.5 s wait must see
  // exactly one.
  EXPECT_EQ(datagrams, 1);
  // The wait ends early with its context.
  err = {};
  t0 = std::chrono::steady_clock::now();
  base::Spawn(ioc.get_executor(), [](std::shared_ptr<tunnel::WireGuard> wg, base::Error& err) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The 200 ms context is far shorter than the 10 s limit, so the error has to be the context's
    // own and not the handshake message.
    err = co_await wg->WaitHandshake(base::Context::Background(ex).WithTimeout(200ms), 10s);
  }(*wg, err));
  while (!err && std::chrono::steady_clock::now() - t0 < 5s) ioc.run_for(10ms);
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded())) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  (*wg)->Close();
  // Also drains datagrams still waiting at the silent socket, so they are not counted for the next
  // start once the counter is reset.
  ioc.run_for(50ms);

  // The engine's start: a host name (from the hosts file) is resolved before
  // the device sees it; the caller's deadline ends the handshake wait, and
  // the failure says the server stopped answering.
  datagrams = 0;
  engine::Spec spec;
  spec.Type = "wireguard";
  spec.WireGuard = engine::WireGuardSpec{kKey, "10.64.0.2/32", {}, 0, kKey, "", "localhost:" + std::to_string(silent.local_endpoint().port()), 0};
  // The placeholder is a failure too, so the check for failure alone would pass if the coroutine
  // never ran; the message comparison further down rules that out.
  base::Result<engine::BackendPtr> started = base::Error::New("not run");
  bool finished = false;
  base::Spawn(ioc.get_executor(), [](engine::Spec spec, base::Result<engine::BackendPtr>& out, bool& finished) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // No separate handshake limit is given here: the 1 s context has to end the start.
    out = co_await tunnel::StartWireGuardTunnel(base::Context::Background(ex).WithTimeout(1s), spec, nullptr);
    finished = true;
  }(spec, started, finished));
  t0 = std::chrono::steady_clock::now();
  while (!finished && std::chrono::steady_clock::now() - t0 < 5s) ioc.run_for(10ms);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "the server stopped answering: context deadline exceeded");
  // The deadline error stays recognisable under the added words, which is what the code is chosen
  // by.
  EXPECT_EQ(engine::ErrorCode(started.error()), "TIMEOUT");
  EXPECT_EQ(datagrams, 1);
  ioc.run_for(50ms);

  // A tunnel with only an IPv6 address starts its handshake too (its probe
  // goes to an IPv6 destination; an IPv4 one would be refused by the stack).
  datagrams = 0;
  // Everything else, including the endpoint on IPv4 loopback, stays as before: only the address
  // inside the tunnel changes family.
  a.address = "fd00::2/128";
  wg = Start(ioc, a);
  ASSERT_TRUE(wg);
  err = {};
  base::Spawn(ioc.get_executor(), [](std::shared_ptr<tunnel::WireGuard> wg, base::Error& err) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    err = co_await wg->WaitHandshake(base::Context::Background(ex), 300ms);
  }(*wg, err));
  t0 = std::chrono::steady_clock::now();
  while (!err && std::chrono::steady_clock::now() - t0 < 5s) ioc.run_for(10ms);
  EXPECT_EQ(err.Message(), "no WireGuard handshake with the server");
  EXPECT_EQ(datagrams, 1);
  (*wg)->Close();
  ioc.run_for(50ms);
}

// Makes sending fail on this machine and checks that the device's complaint arrives through the
// log function given at the start.
TEST(WireGuardBackend, DeviceErrorsReachTheProxyLogWithAPrefix) {
  asio::io_context ioc;
  std::vector<std::string> lines;
  Args a;
  // A usable server keeps the "no DNS server left" line out of the log, so the count below sees
  // only the send failure.
  a.dns = {"10.64.0.1"};
  a.endpoint = "127.0.0.1:0";  // every send is refused locally; nothing leaves the machine
  auto wg = Start(ioc, a, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(wg);
  base::Error err;
  base::Spawn(ioc.get_executor(), [](std::shared_ptr<tunnel::WireGuard> wg, base::Error& err) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    err = co_await wg->WaitHandshake(base::Context::Background(ex), 300ms);
  }(*wg, err));
  auto t0 = std::chrono::steady_clock::now();
  while (!err && std::chrono::steady_clock::now() - t0 < 5s) ioc.run_for(10ms);
  // Stops here on any other count, since the next line reads the first element. One failed send
  // gives one line, even though the wait goes on for 300 ms.
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared; the rest is the reason for the refusal.
  EXPECT_TRUE(lines[0].starts_with("wireguard: failed to send to peer 127.0.0.1:0: ")) << lines[0];
  (*wg)->Close();
  ioc.run_for(20ms);
}

// Entries that cannot be used are gathered in a single line, each with its reason, and a second
// line follows only when no usable server remains.
TEST(WireGuardBackend, SkippedDnsEntriesAreNamedInOneLine) {
  struct Case { std::string address; std::vector<std::string> dns, lines; };
  const std::string none = "dns: no DNS server left: clients must give IP addresses, host names cannot be resolved";
  std::vector<Case> cases = {
      {"10.64.0.2/32", {"10.64.0.1"}, {}},
      {"10.64.0.2/32", {"1.1.1.1:53"}, {"dns: skipped \"1.1.1.1:53\" (not an IP address)", none}},
      {"10.64.0.2/32", {"bogus", " 10.64.0.1 "}, {"dns: skipped \"bogus\" (not an IP address)"}},
      {"10.64.0.2/32", {}, {none}},
      {"10.64.0.2/32", {"fd00::1", "x"},
       {"dns: skipped \"fd00::1\" (not reachable from 10.64.0.2), \"x\" (not an IP address)", none}},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    std::vector<std::string> lines;
    Args a;
    a.address = c.address;
    a.dns = c.dns;
    auto wg = Start(ioc, a, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(wg);
    // The loop has not run yet, so these lines must be written before Start returns.
    EXPECT_EQ(lines, c.lines);
    (*wg)->Close();
    ioc.run_for(10ms);
  }
}

// Against wireguard-go: an always-on proxy whose server goes away is closed
// by the watchdog, reconnects, and is up again once the server is back.
TEST(WireGuardBackend, TheWatchdogTakesAProxyThroughReconnectingBackToUp) {
  // Sh gives the shell's exit status, so anything but zero means a tool is missing. The skip
  // returns before the server below is built.
  if (!testutil::NetNs::Available() || testutil::Sh("command -v wireguard-go >/dev/null && command -v wg >/dev/null"))
    GTEST_SKIP() << "needs root, wireguard-go and wireguard-tools";
  auto clientPriv = wireguard::GeneratePrivateKey();
  // Declared outside the loop runner, because the body uses it by reference and it must last until
  // the loop has wound down.
  testutil::WgGoServer srv(wireguard::PublicKey(clientPriv));
  ASSERT_TRUE(srv.ok);
  testutil::Run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // Declared before the engine, whose log function writes to it, so it is destroyed after
        // the engine.
        std::vector<std::string> logs;
        engine::Starters starters;
        starters.wireguard = [](base::Context ctx, engine::Spec spec, base::LogFunc log) {
          // The first value is how often the watchdog looks, the second how old the last handshake
          // may grow; short values keep the test to seconds.
          return tunnel::StartWireGuardTunnel(std::move(ctx), std::move(spec), std::move(log), {300ms, 3s});
        };
        engine::Timing t;
        t.reconnectStep = 200ms;
        engine::Engine eng(ex, [&](const std::string& id, const std::string& m) { logs.push_back(id + ": " + m); },
                           starters, t);
        engine::Spec s;
        s.Listen = "127.0.0.1:0";
        s.Type = "wireguard";
        s.Idle = 0;
        // The final 1 is the keepalive in seconds. It has to be above zero, since without one the
        // watchdog does not run.
        s.WireGuard = engine::WireGuardSpec{testutil::Base64(clientPriv), "10.0.0.2/32", {}, 0,
                                            testutil::Base64(srv.pub), "", "10.96.0.1:51820", 1};
        auto [st, err] = co_await eng.Put(base::Context::Background(ex).WithTimeout(20s), "w", s);
        CO_ASSERT(!err);
        CO_ASSERT(st.State == engine::State::Up);
        auto state = [&] { return eng.Get("w").value().State; };
        // Polls with the coroutine sleep, which gives the thread back to the loop; the engine runs
        // on that same thread and could not change state during a blocking wait.
        auto waitFor = [&](engine::State want, std::chrono::seconds limit) -> asio::awaitable<bool> {
          auto end = std::chrono::steady_clock::now() + limit;
          while (state() != want && std::chrono::steady_clock::now() < end) co_await base::Sleep(50ms);
          co_return state() == want;
        };
        // Stopping the server blocks the loop's thread until the process and its interface are
        // gone, so the engine notices nothing before this returns.
        srv.Stop();
        // Last handshake older than 3 s, seen on a 300 ms tick: the supervisor
        // reports the watchdog's reason and reconnects (the state moves on to
        // "connecting" and "error" while the server stays away).
        auto logged = [&] {
          // The exact line is looked for because the state may pass through "reconnecting" between
          // two polls. The leading "w" is the name given to Put.
          for (const auto& l : logs)
            if (l == "w: tunnel ended (no WireGuard handshake for 3s), reconnecting") return true;
          return false;
        };
        for (auto end = std::chrono::steady_clock::now() + 15s; !logged() && std::chrono::steady_clock::now() < end;)
          co_await base::Sleep(50ms);
        CO_ASSERT(logged());
        // The server returns with the same keys, so the proxy's definition still fits, but it
        // remembers no session and needs a new handshake.
        srv.Start();
        CO_ASSERT(srv.ok);
        CO_ASSERT(co_await waitFor(engine::State::Up, 40s));
        // At least one, not exactly one: attempts made while the server was away may count as
        // well.
        EXPECT_GE(eng.Get("w").value().Reconnects, 1);
        eng.CloseAll();
        eng.Shutdown();
      },
      120s);
}

// After a sleep the tunnel proves itself with a fresh handshake, or ends so
// that the engine rebuilds it.
TEST(WireGuardBackend, ACheckAfterASleepKeepsATunnelThatHandshakesAndEndsOneThatCannot) {
  if (!testutil::NetNs::Available() || testutil::Sh("command -v wireguard-go >/dev/null && command -v wg >/dev/null"))
    GTEST_SKIP() << "needs root, wireguard-go and wireguard-tools";
  auto clientPriv = wireguard::GeneratePrivateKey();
  testutil::WgGoServer srv(wireguard::PublicKey(clientPriv));
  ASSERT_TRUE(srv.ok);
  testutil::Run(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        engine::Spec s;
        s.Type = "wireguard";
        // The final 0 leaves the keepalive off and with it the watchdog, so only Check can end
        // this tunnel.
        s.WireGuard = engine::WireGuardSpec{testutil::Base64(clientPriv), "10.0.0.2/32", {}, 0,
                                            testutil::Base64(srv.pub), "", "10.96.0.1:51820", 0};
        // The third value is how long a check waits for its handshake; the error expected at the
        // end quotes it.
        auto started = co_await tunnel::StartWireGuardTunnel(base::Context::Background(ex).WithTimeout(20s), s,
                                                             nullptr, {15s, 180s, 1s});
        CO_ASSERT(started);
        auto be = *started;
        co_await base::Sleep(100ms);  // the server refuses initiations closer than 20 ms apart
        be->Check();
        be->Check();  // one check at a time
        co_await base::Sleep(2s);  // past the check's limit
        // Two seconds is past the 1 s limit, so a tunnel still open here did complete its
        // handshake.
        EXPECT_FALSE(be->Done()->Fired()) << be->Err().Message();
        srv.Stop();
        be->Check();
        auto t0 = std::chrono::steady_clock::now();
        while (!be->Done()->Fired() && std::chrono::steady_clock::now() - t0 < 10s) co_await base::Sleep(20ms);
        CO_ASSERT(be->Done()->Fired());
        // Allows the 1 s limit some slack, yet stays well below the 10 s the polling would accept.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
        EXPECT_EQ(be->Err().Message(), "no WireGuard handshake within 1s of waking");
        EXPECT_EQ(engine::ErrorCode(be->Err()), "TIMEOUT");
        be->Close();
      },
      60s);
}

}  // namespace
