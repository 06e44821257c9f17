// The control API in-process, with tunnels that hang: requests are served
// concurrently and a request's deadline ends when its client goes away.
#include <gtest/gtest.h>

#include "app/api.h"
#include "testutil.h"

namespace {

namespace asio = boost::asio;
using base::tcp;
using namespace std::chrono_literals;

const std::string kToken = "0123456789abcdef";

asio::awaitable<std::shared_ptr<tcp::socket>> Send(tcp::endpoint ep, std::string method, std::string path,
                                                   std::string body = "") {
  auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  co_await s->async_connect(ep, base::use_nothrow);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  co_await testutil::WriteStr(*s, req);
  co_return s;
}

// Reads until the server closes, or gives up after `limit` (then closes).
asio::awaitable<std::string> ReadUntilClosed(tcp::socket& s, std::chrono::milliseconds limit = 3000ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  t.async_wait([&s](boost::system::error_code ec) {
    if (!ec) s.close();
  });
  auto out = co_await testutil::ReadAll(s);
  t.cancel();
  co_return out;
}

asio::awaitable<std::shared_ptr<tcp::socket>> Connect(tcp::endpoint ep, std::string_view first = "") {
  auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  co_await s->async_connect(ep, base::use_nothrow);
  if (!first.empty()) co_await testutil::WriteStr(*s, first);
  co_return s;
}

// An API on a loopback port with fake tunnels and short time limits.
struct ApiRig {
  explicit ApiRig(asio::any_io_executor ex, app::ApiConfig cfg = Short())
      : fake(ex, "127.0.0.1:9"), eng(ex, [](const std::string&, const std::string&) {}, fake.Both()) {
    auto ln = base::ListenTcp(ex, "127.0.0.1:0");
    ep = ln->local_endpoint();
    cfg.authorization = "Bearer " + kToken;
    app::ServeApi(ex, std::move(*ln), eng, cfg);
  }
  ~ApiRig() {
    eng.CloseAll();
    eng.Shutdown();
  }
  static app::ApiConfig Short() {
    app::ApiConfig c;
    c.version = "test";
    c.headerTimeout = 300ms;
    c.bodyTimeout = 300ms;
    c.writeTimeout = 300ms;
    c.maxConnections = 8;
    return c;
  }
  testutil::FakeStarter fake;
  engine::Engine eng;
  tcp::endpoint ep;
};

TEST(Api, TheGuardDecidesOnTheHeaderAlone) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ApiRig r(ex);
    struct Case { const char* name; std::string headers; bool ok; };
    const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
    std::vector<Case> cases = {
        {"the token", bearer, true},
        {"with an Origin", bearer + "Origin: http://x\r\n", false},
        {"lower-case scheme", "Authorization: bearer " + kToken + "\r\n", false},
        {"two spaces", "Authorization: Bearer  " + kToken + "\r\n", false},
        {"token alone", "Authorization: " + kToken + "\r\n", false},
        {"last byte differs", "Authorization: Bearer " + kToken.substr(0, 15) + "X\r\n", false},
        {"one byte short", "Authorization: Bearer " + kToken.substr(0, 15) + "\r\n", false},
        {"one byte more", "Authorization: Bearer " + kToken + "0\r\n", false},
        {"missing", "", false},
    };
    for (const auto& c : cases) {
      for (std::string path : {"/health", "/no/such/path"}) {
        auto s = co_await Connect(r.ep, "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + c.headers +
                                            "Connection: close\r\n\r\n");
        auto answer = co_await ReadUntilClosed(*s);
        std::string want = !c.ok ? "HTTP/1.1 401" : path == "/health" ? "HTTP/1.1 200" : "HTTP/1.1 404";
        EXPECT_TRUE(answer.starts_with(want)) << c.name << " " << path << ": " << answer.substr(0, 40);
      }
    }

    // A refused PUT is answered at once; its announced body is never awaited.
    auto t0 = base::Clock::now();
    auto put = co_await Connect(r.ep, "PUT /tunnels/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    auto answer = co_await ReadUntilClosed(*put, 5000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
    EXPECT_NE(answer.find("{\"code\":\"UNAUTHORIZED\"}\n"), std::string::npos) << answer;
    EXPECT_LT(base::Clock::now() - t0, 2s);  // its lingering close, not the body's time limit
    EXPECT_EQ(r.fake.starts, 0);
    // A refused connection is closed after its answer: a request queued
    // behind it is never served.
    auto twice = co_await Connect(r.ep, "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n" +
                                            bearer + "\r\n");
    auto both = co_await ReadUntilClosed(*twice);
    EXPECT_TRUE(both.starts_with("HTTP/1.1 401")) << both;
    EXPECT_EQ(both.find("HTTP/1.1 200"), std::string::npos) << both;
  });
}

TEST(Api, SlowHeadersAndBodiesRunOutOfTimeAndHugeHeadersAreRefused) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ApiRig r(ex);
    const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
    struct Case { const char* name; std::string sent; std::string want; };
    std::vector<Case> cases = {
        {"header never ends", "GET /health HTTP/1.1\r\nHost: x\r\n", ""},
        {"body never comes", "PUT /tunnels/x HTTP/1.1\r\nHost: x\r\n" + bearer + "Content-Length: 100\r\n\r\n{", ""},
        {"header of 20 KiB", "GET /health HTTP/1.1\r\nX-Big: " + std::string(20 << 10, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
    };
    for (const auto& c : cases) {
      auto t0 = base::Clock::now();
      auto s = co_await Connect(r.ep, c.sent);
      auto answer = co_await ReadUntilClosed(*s, 5000ms);
      EXPECT_TRUE(answer.starts_with(c.want)) << c.name << ": " << answer.substr(0, 40);
      EXPECT_LT(base::Clock::now() - t0, 2s) << c.name;
    }
    EXPECT_EQ(r.fake.starts, 0);
  });
}

TEST(Api, StrangersCannotHoldEverySlotAndTheApplicationIsToldToComeBack) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = ApiRig::Short();
    cfg.headerTimeout = 10s;  // idle connections would hold their slots throughout
    ApiRig r(ex, cfg);
    const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n";
    const std::string once = health + "Connection: close\r\n\r\n";

    // Strangers that fill every slot and send nothing: the oldest makes room.
    std::vector<std::shared_ptr<tcp::socket>> strangers;
    for (int i = 0; i < cfg.maxConnections; i++) strangers.push_back(co_await Connect(r.ep));
    co_await base::Sleep(50ms);  // all accepted
    auto app = co_await Connect(r.ep, once);
    auto answer = co_await ReadUntilClosed(*app);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_EQ(co_await ReadUntilClosed(*strangers.front(), 1000ms), "");  // the oldest was let go
    for (auto& s : strangers) s->close();
    co_await base::Sleep(50ms);

    // Every slot held by clients that passed the guard: the next is refused.
    std::vector<std::shared_ptr<tcp::socket>> trusted;
    for (int i = 0; i < cfg.maxConnections; i++) {
      auto s = co_await Connect(r.ep, health + "\r\n");
      auto head = co_await testutil::ReadN(*s, 12);
      EXPECT_EQ(head, "HTTP/1.1 200");
      trusted.push_back(s);
    }
    auto extra = co_await Connect(r.ep, once);
    answer = co_await ReadUntilClosed(*extra);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n503 too many connections\n")) << answer;
    // A slot that frees up serves the next client.
    trusted.back()->close();
    trusted.pop_back();
    std::string served;
    for (int i = 0; i < 100 && !served.starts_with("HTTP/1.1 200"); i++) {
      co_await base::Sleep(10ms);
      auto s = co_await Connect(r.ep, once);
      served = co_await ReadUntilClosed(*s);
    }
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
    for (auto& s : trusted) s->close();
  });
}

TEST(Api, AClientThatReadsNothingLosesItsConnection) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto cfg = ApiRig::Short();  // answers may take 300 ms to leave
    cfg.maxConnections = 1;      // the stuck connection holds the only slot
    ApiRig r(ex, cfg);
    const std::string get = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n";
    // A client that sends request after request and reads none of the
    // answers, far beyond what the socket buffers hold.
    base::Spawn(ex, [](tcp::endpoint ep, std::string get) -> asio::awaitable<void> {
      tcp::socket s(co_await asio::this_coro::executor);
      s.open(tcp::v4());
      s.set_option(asio::socket_base::receive_buffer_size(1024));
      co_await s.async_connect(ep, base::use_nothrow);
      std::string burst;
      for (int i = 0; i < 40000; i++) burst += get + "\r\n";
      co_await asio::async_write(s, asio::buffer(burst), base::use_nothrow);  // ends when the server lets go
      co_await base::Sleep(10s);
    }(r.ep, get));
    co_await base::Sleep(200ms);
    // While its answers stall, the slot is taken; after the write deadline
    // the server lets go and the next client is served.
    bool refused = false;
    std::string served;
    for (auto end = base::Clock::now() + 20s; base::Clock::now() < end && !served.starts_with("HTTP/1.1 200");) {
      auto probe = co_await Connect(r.ep, get + "Connection: close\r\n\r\n");
      served = co_await ReadUntilClosed(*probe);
      refused = refused || served.starts_with("HTTP/1.1 503");
      if (!served.starts_with("HTTP/1.1 200")) co_await base::Sleep(50ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200")) << served;
  });
}

TEST(Api, ASlowPutNeverDelaysOtherRequestsAndEndsWhenItsClientLeaves) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    testutil::FakeStarter fake(ex, "127.0.0.1:9");
    fake.mode = testutil::FakeStarter::Mode::Hang;
    std::vector<std::string> logs;
    engine::Engine eng(ex, [&](const std::string& id, const std::string& m) { logs.push_back(id + ": " + m); },
                       fake.Both());
    auto ln = base::ListenTcp(ex, "127.0.0.1:0");
    auto ep = ln->local_endpoint();
    app::ServeApi(ex, std::move(*ln), eng, {"Bearer " + kToken, "test"});

    auto put = co_await Send(ep, "PUT", "/tunnels/slow", R"({"listen":"127.0.0.1:0","type":"wireguard","wireguard":{}})");
    co_await base::Sleep(50ms);
    EXPECT_EQ(fake.starts, 1);
    auto get = co_await Send(ep, "GET", "/tunnels/slow");
    auto answer = co_await testutil::ReadAll(*get);
    EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(answer.find("\"state\":\"connecting\""), std::string::npos);
    EXPECT_TRUE(put->is_open());

    // The client of the PUT goes away: its start is abandoned.
    put->close();
    auto t0 = base::Clock::now();
    while (eng.Get("slow").value().State == engine::State::Connecting && base::Clock::now() - t0 < 5s) co_await base::Sleep(10ms);
    auto st = eng.Get("slow").value();
    EXPECT_EQ(st.State, engine::State::Error);
    EXPECT_EQ(st.Error, "context canceled");
    EXPECT_EQ(logs.back(), "slow: put failed: context canceled");
    eng.CloseAll();
    eng.Shutdown();
  });
}

}  // namespace
