// The control API in-process, with tunnels that hang: requests are served
// concurrently and a request's deadline ends when its client goes away.
#include <gtest/gtest.h>

#include "app/http.h"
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

TEST(Api, ChecksTokensInConstantTimeShape) {
  EXPECT_TRUE(app::ConstantTimeEqual("Bearer abc", "Bearer abc"));
  EXPECT_FALSE(app::ConstantTimeEqual("Bearer abd", "Bearer abc"));
  EXPECT_FALSE(app::ConstantTimeEqual("Bearer ab", "Bearer abc"));
  EXPECT_FALSE(app::ConstantTimeEqual("", "Bearer abc"));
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
    while (eng.Get("slow").first.State == "connecting" && base::Clock::now() - t0 < 5s) co_await base::Sleep(10ms);
    auto st = eng.Get("slow").first;
    EXPECT_EQ(st.State, "error");
    EXPECT_EQ(st.Error, "context canceled");
    EXPECT_EQ(logs.back(), "slow: put failed: context canceled");
    eng.CloseAll();
    eng.Shutdown();
  });
}

}  // namespace
