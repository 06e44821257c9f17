/*
 * Drives a SOCKS5 server over loopback with hand-built bytes and checks what it answers, its
 * counters and how it ends connections. The server reaches its targets through a FakeDial, which
 * notes the address asked for and then connects to a local target or fails as told. What the
 * client reads therefore covers both the protocol and the relay behind it. Test bodies are
 * coroutines on the executor the server also gets, so sleeps in them give it time to act.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "socks5/server.h"
#include "testutil.h"

namespace {

namespace asio = boost::asio;
using base::Error;
using base::tcp;
using namespace std::chrono_literals;
using testutil::ReadAll;
using testutil::ReadN;
using testutil::WriteStr;

// Takes ints so that values such as 0xFF need no cast, and appends singly so that zero bytes stay
// in the string.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Version 5, reply code 0, reserved, address type 1, then a zero address and port. The failure
// replies in the table differ only in the second byte.
const std::string kOK = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

enum class DialOutcome { Echo, Timeout, Refused, WaitForDeadline };

// A dialer that records what it was asked and answers as told.
struct FakeDial {
  std::string echoAddr;
  DialOutcome outcome = DialOutcome::Echo;
  std::vector<std::pair<std::string, std::string>> calls;
  socks5::Dialer Make() {
    // Captures `this`, so the FakeDial must stay in place for as long as the server may dial.
    return [this](base::Context ctx, std::string network, std::string addr) { return Do(ctx, network, addr); };
  }
  asio::awaitable<base::Result<base::StreamPtr>> Do(base::Context ctx, std::string network, std::string addr) {
    calls.emplace_back(network, addr);
    switch (outcome) {
      case DialOutcome::Timeout: co_return Error::New("dial tcp " + addr + ": i/o timeout", true);
      case DialOutcome::Refused: co_return Error::New("dial tcp " + addr + ": connect: connection refused");
      case DialOutcome::WaitForDeadline:
        // Ends when the context does. The error is then wrapped in a prefix, so reply code 4 in
        // the table also shows that wrapping keeps the timeout recognisable.
        co_await ctx.Wait();
        co_return Error::Prefix("dial: ", ctx.Err());
      case DialOutcome::Echo: break;
    }
    co_return co_await base::DialTcp(ctx, echoAddr);
  }
};

struct NegCase {
  const char* name;
  std::string user, pass;
  std::string send;
  std::string expect;   // every byte the server sends
  bool closes;          // the server closes after `expect`
  std::string wantAddr; // what the dialer receives ("" = not called)
  DialOutcome outcome = DialOutcome::Echo;
};

// Every row gets its own echo target, dialer and server. The client sends the whole of `send`
// before it reads anything, so greeting, login and request may arrive together, and the server
// must not lose the bytes of the next message.
TEST(Socks5, NegotiationByteForByte) {
  const std::string v4req = B({5, 1, 0, 1, 192, 0, 2, 7, 0, 80});
  // Ports are two bytes, high byte first: 0x1f, 0x90 is 31 * 256 + 144 = 8080. The rows for a bad
  // request version, command or address type send only the four header bytes: the server must
  // refuse without waiting for an address.
  std::vector<NegCase> cases = {
      {"no auth, IPv4", "", "", B({5, 1, 0}) + v4req, B({5, 0}) + kOK, false, "192.0.2.7:80"},
      {"no auth among several", "", "", B({5, 3, 9, 2, 0}) + v4req, B({5, 0}) + kOK, false, "192.0.2.7:80"},
      {"credentials but client offers only 0", "u", "p", B({5, 1, 0}), B({5, 0xFF}), true, ""},
      {"no credentials but client offers only 2", "", "", B({5, 1, 2}), B({5, 0xFF}), true, ""},
      {"zero methods", "", "", B({5, 0}), B({5, 0xFF}), true, ""},
      {"right login, any first byte", "user", "pw", B({5, 1, 2}) + B({9, 4}) + "user" + B({2}) + "pw" + v4req,
       B({5, 2, 1, 0}) + kOK, false, "192.0.2.7:80"},
      {"wrong password", "user", "pw", B({5, 1, 2}) + B({1, 4}) + "user" + B({2}) + "px", B({5, 2, 1, 1}), true, ""},
      {"user only, empty password", "user", "", B({5, 1, 2}) + B({1, 4}) + "user" + B({0}) + v4req,
       B({5, 2, 1, 0}) + kOK, false, "192.0.2.7:80"},
      {"password only, empty user", "", "pw", B({5, 1, 2}) + B({1, 0, 2}) + "pw" + v4req, B({5, 2, 1, 0}) + kOK,
       false, "192.0.2.7:80"},
      {"greeting version 4", "", "", B({4, 1, 0}), "", true, ""},
      {"request version 4", "", "", B({5, 1, 0}) + B({4, 1, 0, 1}), B({5, 0}), true, ""},
      {"BIND", "", "", B({5, 1, 0}) + B({5, 2, 0, 1}), B({5, 0}) + B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), true, ""},
      {"UDP ASSOCIATE", "", "", B({5, 1, 0}) + B({5, 3, 0, 1}), B({5, 0}) + B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), true, ""},
      {"address type 2", "", "", B({5, 1, 0}) + B({5, 1, 0, 2}), B({5, 0}) + B({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), true, ""},
      {"IPv6", "", "", B({5, 1, 0}) + B({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}),
       B({5, 0}) + kOK, false, "[2001:db8::1]:443"},
      {"IPv4-mapped IPv6", "", "", B({5, 1, 0}) + B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0, 80}),
       B({5, 0}) + kOK, false, "1.2.3.4:80"},
      {"domain", "", "", B({5, 1, 0}) + B({5, 1, 0, 3, 11}) + "example.com" + B({0x1f, 0x90}), B({5, 0}) + kOK, false,
       "example.com:8080"},
      {"empty domain", "", "", B({5, 1, 0}) + B({5, 1, 0, 3, 0, 0, 80}), B({5, 0}) + kOK, false, ":80"},
      {"domain with a colon", "", "", B({5, 1, 0}) + B({5, 1, 0, 3, 3}) + "a:b" + B({0, 1}), B({5, 0}) + kOK, false,
       "[a:b]:1"},
      {"dial time-out", "", "", B({5, 1, 0}) + v4req, B({5, 0}) + B({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), true,
       "192.0.2.7:80", DialOutcome::Timeout},
      {"dial refused", "", "", B({5, 1, 0}) + v4req, B({5, 0}) + B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), true,
       "192.0.2.7:80", DialOutcome::Refused},
      {"dial deadline passes", "", "", B({5, 1, 0}) + v4req, B({5, 0}) + B({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), true,
       "192.0.2.7:80", DialOutcome::WaitForDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      testutil::EchoServer echo(ex);
      FakeDial fd{echo.Addr(), c.outcome};
      socks5::Timing timing;
      timing.dial = 200ms;
      auto srv = socks5::Server::Listen(ex, "127.0.0.1:0", c.user, c.pass, fd.Make(), timing);
      EXPECT_TRUE(srv.ok());
      // gtest's ASSERT macros use a plain `return`, which a coroutine can't contain, hence EXPECT
      // followed by co_return.
      if (!srv.ok()) co_return;
      tcp::socket s(ex);
      co_await s.async_connect((*srv)->Addr(), base::use_nothrow);
      co_await WriteStr(s, c.send);
      // (no co_await inside ?: — g++ 12 miscompiles it)
      std::string got;
      // Reading to the end proves both that the server closed and that nothing followed the
      // expected bytes. On a connection that stays open that read would not end, so the other rows
      // read an exact count.
      if (c.closes) got = co_await ReadAll(s);
      else got = co_await ReadN(s, c.expect.size());
      EXPECT_EQ(got, c.expect);
      if (c.wantAddr.empty()) {
        EXPECT_TRUE(fd.calls.empty());
      } else {
        EXPECT_EQ(fd.calls.size(), 1u);
        if (!fd.calls.empty()) {
          EXPECT_EQ(fd.calls[0].first, "tcp");
          EXPECT_EQ(fd.calls[0].second, c.wantAddr);
        }
      }
      if (!c.closes) {  // relaying: bytes go through the echo target
        co_await WriteStr(s, "ping");
        EXPECT_EQ(co_await ReadN(s, 4), "ping");
        EXPECT_EQ((*srv)->Active, 1);
        EXPECT_EQ((*srv)->Open, 1);
      }
      s.close();
      (*srv)->Close();
    });
  }
}

TEST(Socks5, SilentClientIsCutAtTheNegotiationDeadline) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    FakeDial fd;
    socks5::Timing timing;
    timing.negotiation = 300ms;
    auto srv = socks5::Server::Listen(ex, "127.0.0.1:0", "", "", fd.Make(), timing);
    tcp::socket s(ex);
    co_await s.async_connect((*srv)->Addr(), base::use_nothrow);
    auto t0 = base::Clock::now();
    EXPECT_EQ(co_await ReadAll(s), "");
    auto took = base::Clock::now() - t0;
    // The clock starts after the connect, when the server's own timer may already be running, so
    // 50 ms of slack are left below the 300 ms limit.
    EXPECT_GE(took, 250ms);
    EXPECT_EQ((*srv)->Open, 0);
    (*srv)->Close();
  });
}

// Runs out of descriptors on purpose: the soft limit is lowered to what is
// open now plus a few, which fillers then take.
struct Exhaust {
  rlimit saved{};
  std::vector<int> fillers;
  Exhaust() {
    getrlimit(RLIMIT_NOFILE, &saved);
    int top = 0;
    for (int fd = 0; fd < 4096; fd++)
      if (fcntl(fd, F_GETFD) != -1) top = fd;
    rlimit low = saved;
    // The limit is one above the highest number allowed: with top = 10 it is 26, which leaves 11
    // to 25, and any gaps below, for the fillers.
    low.rlim_cur = top + 16;
    setrlimit(RLIMIT_NOFILE, &low);
    // dup takes the lowest free number, so it fills gaps too, and returns -1 once the limit is
    // reached. Descriptor 0 has to be open for this.
    for (int fd; (fd = dup(0)) != -1;) fillers.push_back(fd);
  }
  void Free(size_t n) {
    for (; n > 0 && !fillers.empty(); n--) {
      close(fillers.back());
      fillers.pop_back();
    }
  }
  ~Exhaust() {
    Free(fillers.size());
    setrlimit(RLIMIT_NOFILE, &saved);
  }
};

TEST(Socks5, AcceptSurvivesRunningOutOfDescriptors) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testutil::EchoServer echo(ex);
    FakeDial fd{echo.Addr()};
    std::vector<std::string> logs;
    std::vector<std::string> deaths;
    socks5::Hooks hooks{[&](const std::string& l) { logs.push_back(l); },
                        [&](const Error& e) { deaths.push_back(e.Message()); }};
    auto srv = *socks5::Server::Listen(ex, "127.0.0.1:0", "", "", fd.Make(), {}, hooks);
    // Only constructed here: asio opens the descriptor in async_connect, which therefore has to
    // find one free inside the block below.
    tcp::socket client(ex);
    {
      Exhaust full;
      full.Free(1);  // the client's socket; the server's accept finds none
      // Succeeds without an accept, since the kernel completes the handshake and keeps the
      // connection in the listen queue, where the server finds it later.
      co_await client.async_connect(srv->Addr(), base::use_nothrow);
      co_await base::Sleep(200ms);  // several failed accepts
      EXPECT_EQ(srv->Open, 0);
    }
    // Descriptors are back: the waiting client is served.
    const std::string request = B({5, 1, 0}) + B({5, 1, 0, 3, 1, 'h', 0, 80}), answer = B({5, 0}) + kOK;
    co_await WriteStr(client, request);
    EXPECT_EQ(co_await ReadN(client, 12), answer);
    co_await WriteStr(client, "still here");
    EXPECT_EQ(co_await ReadN(client, 10), "still here");
    // Several accepts failed, yet one line is expected: the server must not log each retry. The
    // next check also needs the element to exist.
    CO_ASSERT(logs.size() == 1u);
    EXPECT_EQ(logs[0], "accept tcp " + base::EndpointText(srv->Addr()) + ": too many open files; retrying");
    EXPECT_TRUE(deaths.empty());
    EXPECT_FALSE(srv->Failed());
    srv->Close();
  });
}

TEST(Socks5, CloseAndDropConnectionsCutEverythingAndCountersReturnToZero) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testutil::EchoServer echo(ex);
    FakeDial fd{echo.Addr()};
    auto srvR = socks5::Server::Listen(ex, "127.0.0.1:0", "", "", fd.Make());
    auto srv = *srvR;
    EXPECT_EQ(srv->LastUsed(), std::chrono::system_clock::time_point{});
    std::vector<testutil::SocksResult> clients;
    for (int i = 0; i < 3; i++) clients.push_back(co_await testutil::SocksConnect(srv->Addr(), "x", 1));
    for (auto& c : clients) EXPECT_EQ(c.reply, 0);
    // One client still negotiating.
    tcp::socket pending(ex);
    co_await pending.async_connect(srv->Addr(), base::use_nothrow);
    co_await base::Sleep(50ms);
    // Open includes the client that is still negotiating, Active just the three that are relaying.
    EXPECT_EQ(srv->Active, 3);
    EXPECT_EQ(srv->Open, 4);

    srv->DropConnections();
    for (auto& c : clients) EXPECT_EQ(co_await ReadAll(*c.sock), "");
    EXPECT_EQ(co_await ReadAll(pending), "");
    // Clients can see the cut before the server's side has finished and lowered its counters,
    // hence the pause.
    co_await base::Sleep(50ms);
    EXPECT_EQ(srv->Active, 0);
    EXPECT_EQ(srv->Open, 0);
    auto used = srv->LastUsed();
    EXPECT_GT(used, std::chrono::system_clock::now() - 5s);

    // Still serving after a drop.
    auto again = co_await testutil::SocksConnect(srv->Addr(), "x", 1);
    EXPECT_EQ(again.reply, 0);
    co_await WriteStr(*again.sock, "hi");
    EXPECT_EQ(co_await ReadN(*again.sock, 2), "hi");

    EXPECT_FALSE(srv->Close());
    EXPECT_EQ(co_await ReadAll(*again.sock), "");
    co_await base::Sleep(50ms);
    EXPECT_EQ(srv->Active, 0);
    EXPECT_EQ(srv->Open, 0);
    tcp::socket late(ex);
    auto [ec] = co_await late.async_connect(srv->Addr(), base::use_nothrow);
    EXPECT_TRUE(ec);  // nothing listens any more
  });
}

TEST(Socks5, HalfCloseCarriesEndOfStreamOneWayOnly) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // A target that reads everything, then answers and closes.
    tcp::acceptor target(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string seen;
    // The lambda captures nothing and gets references as parameters: the closure is gone after
    // this statement, while parameters are kept in the coroutine frame. `target` and `seen` have
    // to outlive the coroutine.
    base::Spawn(ex, [](tcp::acceptor& a, std::string& seen) -> asio::awaitable<void> {
      auto [ec, s] = co_await a.async_accept(base::use_nothrow);
      seen = co_await ReadAll(s);  // ends only when the client half-closes
      co_await WriteStr(s, "got " + std::to_string(seen.size()));
      s.close();
    }(target, seen));
    FakeDial fd{base::EndpointText(target.local_endpoint())};
    auto srv = *socks5::Server::Listen(ex, "127.0.0.1:0", "", "", fd.Make());
    auto c = co_await testutil::SocksConnect(srv->Addr(), "t", 9);
    EXPECT_EQ(c.reply, 0);
    co_await WriteStr(*c.sock, "hello");
    // Ends only the client's sending side. The relay has to pass that on for the target's ReadAll
    // to finish, and must keep the other direction open for the answer: "hello" is 5 bytes, so
    // "got 5".
    c.sock->shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await ReadAll(*c.sock), "got 5");
    EXPECT_EQ(seen, "hello");
    srv->Close();
  });
}

// Code 4 is for deadline errors, also beneath a prefix; the other failures here, cancellation
// included, get 5.
TEST(Socks5, ReplyForTellsTimeoutsFromOtherFailures) {
  EXPECT_EQ(socks5::replyFor(base::ErrDeadlineExceeded()), 4);
  EXPECT_EQ(socks5::replyFor(Error::Prefix("wake: ", base::ErrDeadlineExceeded())), 4);
  EXPECT_EQ(socks5::replyFor(Error::New("proxy removed")), 5);
  EXPECT_EQ(socks5::replyFor(base::ErrCanceled()), 5);
}

}  // namespace
