// Shared helpers for the component tests: a loop runner, a local echo
// server, a minimal SOCKS5 client and fake tunnels.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "base/net.h"
#include "engine/backend.h"

// ASSERT_* returns, which a coroutine cannot: this one co_returns.
#define CO_ASSERT(cond)                                \
  if (!(cond)) {                                       \
    ADD_FAILURE() << "assertion failed: " #cond;       \
    co_return;                                         \
  }

namespace testutil {

namespace asio = boost::asio;
using base::tcp;
using namespace std::chrono_literals;

// Runs `body` on a fresh loop until it and everything it left behind finish,
// failing the test if that takes longer than `limit`.
void Run(std::function<asio::awaitable<void>(asio::any_io_executor)> body, std::chrono::seconds limit = 60s);

// Echoes every byte back; counts accepted connections.
class EchoServer {
 public:
  explicit EchoServer(asio::any_io_executor ex);
  ~EchoServer();
  std::string Addr() const;
  int accepted = 0;
  void Close();

 private:
  asio::awaitable<void> Serve();
  tcp::acceptor acc_;
  std::vector<std::weak_ptr<tcp::socket>> conns_;
};

// A client connection that has finished the SOCKS5 exchange (or not).
struct SocksResult {
  std::shared_ptr<tcp::socket> sock;
  int reply = -1;  // REP byte, -1 when no reply arrived
};

// Connects to a SOCKS5 server, offers no-auth (or user/pass) and asks for
// CONNECT to a domain target.
asio::awaitable<SocksResult> SocksConnect(tcp::endpoint server, std::string host, uint16_t port,
                                          std::string user = "", std::string pass = "");

// Reads exactly n bytes (or less on end of stream).
asio::awaitable<std::string> ReadN(tcp::socket& s, size_t n);
asio::awaitable<void> WriteStr(tcp::socket& s, std::string_view data);
// Reads until end of stream.
asio::awaitable<std::string> ReadAll(tcp::socket& s);

// A tunnel whose Dial connects to a fixed local server.
class FakeBackend : public engine::Backend {
 public:
  FakeBackend(asio::any_io_executor ex, std::string target) : done_(base::Signal::Create(ex)), target_(std::move(target)) {}
  void Close() override {
    closed++;
    done_->Fire();
  }
  asio::awaitable<base::Result<base::StreamPtr>> Dial(base::Context ctx, std::string network, std::string addr) override {
    dialed.push_back(addr);
    if (done_->Fired()) co_return base::Error::New("tunnel closed");
    co_return co_await base::DialTcp(ctx, target_);
  }
  std::shared_ptr<base::Signal> Done() override { return done_; }
  base::Error Err() override { return err_; }
  engine::Stats Stats() override { return {rx, tx, lastActive}; }
  void Check() override { checks++; }
  // Ends the tunnel by itself with `err`.
  void End(base::Error err) {
    if (done_->Fired()) return;
    err_ = std::move(err);
    done_->Fire();
  }
  int closed = 0;
  int checks = 0;
  uint64_t rx = 0, tx = 0;
  int64_t lastActive = 0;
  std::vector<std::string> dialed;

 private:
  std::shared_ptr<base::Signal> done_;
  base::Error err_;
  std::string target_;
};

// Starts fake tunnels; what each start does is set by the test.
class FakeStarter {
 public:
  enum class Mode { Succeed, Fail, Hang };
  FakeStarter(asio::any_io_executor ex, std::string target) : ex_(ex), target_(std::move(target)) {}
  engine::Starter AsStarter();
  engine::Starters Both() { return {AsStarter(), AsStarter()}; }

  Mode mode = Mode::Succeed;
  base::Error failWith = base::Error::New("start refused");
  std::chrono::milliseconds delay{0};
  int starts = 0;
  std::vector<base::Clock::time_point> startedAt;  // when each start began
  std::vector<std::shared_ptr<FakeBackend>> made;
  std::vector<engine::Spec> specs;

 private:
  asio::awaitable<base::Result<engine::BackendPtr>> Start(base::Context ctx, engine::Spec spec);
  asio::any_io_executor ex_;
  std::string target_;
};

}  // namespace testutil
