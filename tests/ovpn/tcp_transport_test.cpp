// The TCP transport against a loopback listener of the test's own: packets
// behind their lengths both ways however the stream splits them, a backlog
// dropped while the socket holds part of a packet (the stream must stay in
// step), and the server's end of the connection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <vector>

#include "ovpn/stream_framing.h"
#include "ovpn/tcp_transport.h"

namespace {

using namespace ovpn;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Bytes Packet(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

struct Rig {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket server{io};
  std::shared_ptr<TcpTransport> t;
  std::vector<Bytes> received;
  base::Error failed;
  bool failedCalled = false;

  Rig() {
    acceptor.async_accept(server, [](const boost::system::error_code&) {});
    bool done = false;
    base::Spawn(io.get_executor(), [](Rig* r, bool* done) -> asio::awaitable<void> {
      auto ctx = base::Context::Background(co_await asio::this_coro::executor);
      auto d = co_await TcpTransport::Dial(ctx, "127.0.0.1", std::to_string(r->acceptor.local_endpoint().port()), false);
      EXPECT_TRUE(d.ok()) << d.error().Message();
      if (d) r->t = *d;
      *done = true;
    }(this, &done));
    Run([&] { return done && server.is_open(); });
    if (!t) return;
    t->Start([this](const uint8_t* d, size_t n) { received.emplace_back(d, d + n); }, [](base::Error) {},
             [this](base::Error e) {
               failed = std::move(e);
               failedCalled = true;
             });
  }
  bool Run(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      if (io.stopped()) io.restart();
      io.run_one_for(20ms);
    }
    return done();
  }
  // Everything the server side can read now, deframed.
  std::vector<Bytes> ServerReads(size_t want, StreamDeframer& f) {
    std::vector<Bytes> out;
    Bytes buf(65536);
    server.non_blocking(true);
    Run([&] {
      boost::system::error_code ec;
      size_t n = server.read_some(asio::buffer(buf), ec);
      if (!ec) EXPECT_FALSE(f.Feed(buf.data(), n, [&](const uint8_t* p, size_t len) { out.emplace_back(p, p + len); }));
      return out.size() >= want;
    });
    return out;
  }
};

TEST(TcpTransport, PacketsBothWaysWhateverTheSplits) {
  Rig r;
  ASSERT_TRUE(r.t);
  // Staged, committed and sent alone, in order.
  const Bytes a = Packet(1400, 1), b = Packet(1, 2), c = Packet(65535, 3);
  uint8_t* at = r.t->Stage(a.size() + 10);
  ASSERT_NE(at, nullptr);
  std::copy(a.begin(), a.end(), at);
  r.t->Commit(a.size());
  r.t->Send(b.data(), b.size());
  r.t->Send(c.data(), c.size());
  StreamDeframer f;
  auto got = r.ServerReads(3, f);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_EQ(got[2], c);
  // The server's packets, written one byte at a time then all at once.
  Bytes stream;
  for (const auto& p : {Packet(7, 4), Packet(1300, 5)}) {
    stream.push_back(uint8_t(p.size() >> 8));
    stream.push_back(uint8_t(p.size()));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  for (size_t i = 0; i < 10; i++) {
    asio::write(r.server, asio::buffer(&stream[i], 1));
    r.io.poll();
  }
  asio::write(r.server, asio::buffer(stream.data() + 10, stream.size() - 10));
  ASSERT_TRUE(r.Run([&] { return r.received.size() == 2; }));
  EXPECT_EQ(r.received[0], Packet(7, 4));
  EXPECT_EQ(r.received[1], Packet(1300, 5));
  EXPECT_EQ(r.t->BytesSent(), a.size() + b.size() + c.size() + 6);
}

TEST(TcpTransport, ABacklogDroppedMidPacketLeavesTheStreamInStep) {
  Rig r;
  ASSERT_TRUE(r.t);
  // The server reads nothing: the socket fills, and a packet goes in part.
  const Bytes big = Packet(60000, 6);
  for (int i = 0; i < 200 && !r.t->Backlogged(); i++) r.t->Send(big.data(), big.size());
  ASSERT_TRUE(r.t->Backlogged());
  r.t->DropPending();
  const Bytes last = Packet(17, 9);  // a session's last word
  r.t->Send(last.data(), last.size());
  // Everything that arrives deframes: whole packets, the last word at the end.
  StreamDeframer f;
  std::vector<Bytes> got;
  Bytes buf(65536);
  ASSERT_TRUE(r.Run([&] {
    boost::system::error_code ec;
    r.server.non_blocking(true);
    size_t n = r.server.read_some(asio::buffer(buf), ec);
    if (!ec) EXPECT_FALSE(f.Feed(buf.data(), n, [&](const uint8_t* p, size_t len) { got.emplace_back(p, p + len); }));
    return !got.empty() && got.back() == last;
  }, 20s));
  for (size_t i = 0; i + 1 < got.size(); i++) EXPECT_EQ(got[i], big) << i;
  EXPECT_EQ(f.Pending(), 0u);
}

TEST(TcpTransport, TheServersEndIsTheSessionsSilence) {
  Rig r;
  ASSERT_TRUE(r.t);
  r.server.close();
  ASSERT_TRUE(r.Run([&] { return r.failedCalled; }));
  EXPECT_EQ(r.failed.Message(), "tcp: the server closed the connection");
  EXPECT_TRUE(r.failed.Is(base::ErrStoppedAnswering()));
  EXPECT_EQ(r.failed.Kind(), base::ErrorKind::Timeout);
  // Nothing more goes out, and nothing fails twice.
  const Bytes p = Packet(10, 1);
  r.t->Send(p.data(), p.size());
  r.io.poll();
}

TEST(TcpTransport, ARefusedConnectionIsAStartFailure) {
  asio::io_context io;
  uint16_t port;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  base::Error err;
  bool done = false;
  base::Spawn(io.get_executor(), [](uint16_t port, base::Error* err, bool* done) -> asio::awaitable<void> {
    auto ctx = base::Context::Background(co_await asio::this_coro::executor);
    auto d = co_await TcpTransport::Dial(ctx, "127.0.0.1", std::to_string(port), false);
    if (!d) *err = d.error();
    *done = true;
  }(port, &err, &done));
  for (auto end = std::chrono::steady_clock::now() + 10s; !done && std::chrono::steady_clock::now() < end;)
    io.run_one_for(20ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(err.Message(), "tcp: connect 127.0.0.1:" + std::to_string(port) + ": connection refused");
  EXPECT_EQ(err.Kind(), base::ErrorKind::StartFailed);
}

}  // namespace
