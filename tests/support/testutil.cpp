/*
 * Drives a test coroutine on a single-threaded loop under a time limit, and gives it peers to talk
 * to. EchoServer and the socket helpers work on real loopback TCP and report failure through short
 * results instead of exceptions, which is how SocksConnect notices a broken exchange. FakeStarter
 * stands in for the engine's tunnel start, recording each call before acting out the mode the test
 * has set.
 */
#include "testutil.h"

#include <thread>

namespace testutil {

void Run(std::function<asio::awaitable<void>(asio::any_io_executor)> body, std::chrono::seconds limit) {
  asio::io_context ioc(1);
  bool finished = false;
  asio::co_spawn(ioc, body(ioc.get_executor()), [&](std::exception_ptr e) {
    finished = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        ADD_FAILURE() << "test body threw: " << x.what();
      }
    }
  });
  // The loop runs in 100 ms slices so that a body that hangs still reaches the deadline check.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!finished && std::chrono::steady_clock::now() < deadline) ioc.run_for(100ms);
  EXPECT_TRUE(finished) << "test body did not finish within " << limit.count() << " s";
  // Let what the body started wind down, briefly.
  ioc.run_for(50ms);
}

EchoServer::EchoServer(asio::any_io_executor ex) : acc_(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  base::Spawn(ex, Serve());
}

EchoServer::~EchoServer() { Close(); }

// Closing the acceptor ends Serve. The connection coroutines own their sockets, so finished ones
// have expired here and are skipped; the error-code overloads let the destructor close a second
// time without throwing.
void EchoServer::Close() {
  base::error_code ec;
  acc_.close(ec);
  for (auto& w : conns_)
    if (auto s = w.lock()) s->close(ec);
}

std::string EchoServer::Addr() const { return base::EndpointText(acc_.local_endpoint()); }

asio::awaitable<void> EchoServer::Serve() {
  while (true) {
    auto [ec, sock] = co_await acc_.async_accept(base::use_nothrow);
    // Returns without touching a member, since the server may already be destroyed when the
    // aborted accept resumes.
    if (ec) co_return;
    accepted++;
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    conns_.push_back(s);
    base::Spawn(acc_.get_executor(), [](std::shared_ptr<tcp::socket> s) -> asio::awaitable<void> {
      char buf[16384];
      while (true) {
        auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), base::use_nothrow);
        // Only the sending side is shut, after everything read has been echoed, so a client in
        // ReadAll sees a clean end of stream.
        if (ec == asio::error::eof) {
          base::error_code ig;
          s->shutdown(tcp::socket::shutdown_send, ig);
          co_return;
        }
        if (ec) co_return;
        auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf, n), base::use_nothrow);
        if (wec) co_return;
      }
    }(s));
  }
}

asio::awaitable<std::string> ReadN(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), base::use_nothrow);
  // The caller tells a failed or cut-off read by the size.
  out.resize(got);
  co_return out;
}

asio::awaitable<void> WriteStr(tcp::socket& s, std::string_view data) {
  co_await asio::async_write(s, asio::buffer(data), base::use_nothrow);
}

asio::awaitable<std::string> ReadAll(tcp::socket& s) {
  std::string out;
  char buf[16384];
  while (true) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), base::use_nothrow);
    out.append(buf, n);
    if (ec) co_return out;
  }
}

asio::awaitable<SocksResult> SocksConnect(tcp::endpoint server, std::string host, uint16_t port, std::string user,
                                          std::string pass) {
  auto ex = co_await asio::this_coro::executor;
  SocksResult r;
  r.sock = std::make_shared<tcp::socket>(ex);
  auto [cec] = co_await r.sock->async_connect(server, base::use_nothrow);
  if (cec) co_return r;
  bool auth = !user.empty() || !pass.empty();
  // The explicit length keeps the zero byte, which would otherwise end the string. One method is
  // offered, so the server must take it or refuse.
  std::string msg = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  co_await WriteStr(*r.sock, msg);
  auto sel = co_await ReadN(*r.sock, 2);
  if (sel.size() != 2 || sel[1] == '\xff') co_return r;
  if (auth) {
    std::string a = "\x01";
    // Lengths travel in one byte, so user, password and host must each fit in 255.
    a += static_cast<char>(user.size());
    a += user;
    a += static_cast<char>(pass.size());
    a += pass;
    co_await WriteStr(*r.sock, a);
    auto st = co_await ReadN(*r.sock, 2);
    if (st.size() != 2 || st[1] != 0) co_return r;
  }
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  // High byte first: port 443 goes out as 0x01, 0xBB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  co_await WriteStr(*r.sock, req);
  // Ten bytes is a reply with an IPv4 bound address: 4 of header, 4 of address, 2 of port.
  auto rep = co_await ReadN(*r.sock, 10);
  if (rep.size() == 10) r.reply = static_cast<unsigned char>(rep[1]);
  co_return r;
}

engine::Starter FakeStarter::AsStarter() {
  // The function holds a bare pointer, so this object must outlive it.
  return [this](base::Context ctx, engine::Spec spec, base::LogFunc) { return Start(std::move(ctx), std::move(spec)); };
}

asio::awaitable<base::Result<engine::BackendPtr>> FakeStarter::Start(base::Context ctx, engine::Spec spec) {
  starts++;
  startedAt.push_back(base::Clock::now());
  specs.push_back(spec);
  // Mode and error are taken before the delay, so a test may change them for the next start while
  // this one waits.
  Mode m = mode;
  base::Error fail = failWith;
  if (delay.count() > 0) {
    auto r = co_await base::Race<bool>(ctx, [](std::chrono::milliseconds d) -> asio::awaitable<base::Result<bool>> {
      co_await base::Sleep(d);
      co_return true;
    }(delay));
    if (!r) co_return r.error();
  }
  if (m == Mode::Fail) co_return fail;
  if (m == Mode::Hang) {
    co_await ctx.Wait();
    co_return ctx.Err();
  }
  auto be = std::make_shared<FakeBackend>(ex_, target_);
  made.push_back(be);
  co_return engine::BackendPtr(be);
}

}  // namespace testutil
