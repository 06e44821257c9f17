#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "arch/cc.h"

#include "netpipe.h"
#include "netstack/dns.h"
#include "netstack/netstack.h"
// lwIP's own headers last: they define byte-order macros the system's would meet.
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::Stack;
using testutil::Wire;

std::shared_ptr<Stack> Make(asio::any_io_executor ex, std::string addr, int mtu = 1420,
                            std::vector<std::string> dns = {}) {
  auto s = Stack::Create(ex, {addr, dns, mtu});
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return *s;
}

struct Pair {
  std::shared_ptr<Stack> a, b;
  ~Pair() {
    if (a) a->Close();
    if (b) b->Close();
  }
};

Pair Wired(asio::any_io_executor ex, Wire wire = {}, std::string a = "10.0.0.1", std::string b = "10.0.0.2",
           int mtu = 1420) {
  Pair p{Make(ex, a, mtu, {b}), Make(ex, b, mtu)};
  testutil::Connect(ex, p.a, p.b, wire);
  return p;
}

// Reads every connection the listener accepts to its end, counting the bytes.
asio::awaitable<void> Drain(std::shared_ptr<netstack::TcpListener> l, std::shared_ptr<size_t> got) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  std::vector<char> buf(65536);
  while (true) {
    auto [ec, n] = co_await (*c)->ReadSome(asio::buffer(buf));
    *got += n;
    if (ec) break;
  }
  (*c)->Close();
}

// Sends `size` random bytes from A to a listener on B over `wire`, half
// closes, and returns once B has read them all; how many B read.
asio::awaitable<size_t> SendOver(asio::any_io_executor ex, const Wire& wire, size_t size) {
  auto p = Wired(ex, wire);
  auto l = *p.b->Listen(80);
  auto got = std::make_shared<size_t>(0);
  base::Spawn(ex, Drain(l, got));
  auto conn = co_await p.a->Dial(base::Context::Background(ex).WithTimeout(10s), "tcp", "10.0.0.2:80");
  EXPECT_TRUE(conn.ok());
  if (!conn) co_return 0;
  const auto data = testutil::RandomBytes(size);
  co_await (*conn)->WriteAll(asio::buffer(data));
  (*conn)->CloseWrite();
  while (*got < data.size()) co_await base::Sleep(5ms);
  (*conn)->Close();
  l->Close();
  co_return *got;
}

TEST(Netstack, TransfersDataBothWaysOverCleanSlowAndLossyWires) {
  struct Case { const char* name; Wire wire; size_t bytes; };
  std::vector<Case> cases = {
      {"clean", {}, 8 << 20},
      {"20 ms each way", {20ms}, 4 << 20},
      {"1% loss, reordering", {2ms, 0.01, 0.02}, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto p = Wired(ex, c.wire);
      auto l = *p.b->Listen(80);
      base::Spawn(ex, testutil::EchoAccept(l));
      auto conn = co_await p.a->Dial(base::Context::Background(ex).WithTimeout(10s), "tcp", "10.0.0.2:80");
      EXPECT_TRUE(conn.ok()) << conn.error().Message();
      if (!conn) co_return;
      auto data = testutil::RandomBytes(c.bytes);
      auto back = co_await testutil::EchoRoundTrip(**conn, data);
      EXPECT_EQ(back.size(), data.size());
      EXPECT_TRUE(back == data);
      (*conn)->CloseWrite();
      char b;
      auto [ec, n] = co_await (*conn)->ReadSome(asio::buffer(&b, 1));
      EXPECT_EQ(ec, asio::error::eof);
      (*conn)->Close();
      l->Close();
    }, std::chrono::seconds(120));
  }
}

TEST(Netstack, ABulkReceiverAcknowledgesOncePerManySegments) {
  // Each ACK costs a tunnel server as much as a data packet, so a receiver
  // sends one per sixteen in-order segments (or after half a millisecond),
  // not lwIP's one per two.
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto counts = std::make_shared<std::pair<int, int>>();  // data segments from A, pure ACKs from B
    Wire wire;
    // Packets arrive one by one, as from a network, not in one batch that
    // would leave a single ACK standing for all.
    wire.rate = 40e6;
    wire.queue = 1 << 20;
    wire.dropped = std::make_shared<uint64_t>(0);
    wire.tap = [counts](const netstack::Packet& p) {
      if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6) return;
      const size_t ip = size_t(p[0] & 15) * 4, tcp = size_t(p[ip + 12] >> 4) * 4;
      const size_t payload = ((size_t(p[2]) << 8) | p[3]) - ip - tcp;
      if (p[15] == 1 && payload > 0) counts->first++;
      if (p[15] == 2 && payload == 0 && p[ip + 13] == 0x10) counts->second++;
    };
    EXPECT_EQ(co_await SendOver(ex, wire, 4 << 20), size_t(4 << 20));
    EXPECT_GT(counts->first, 2000);
    EXPECT_GT(counts->second, 0);
    EXPECT_LT(counts->second, counts->first / 6) << counts->second << " ACKs for " << counts->first << " segments";
  }, std::chrono::seconds(60));
}

// A data segment's sequence number when `p` is TCP with a payload from
// 10.0.0.x (x = `from`).
std::optional<uint32_t> DataSeq(const netstack::Packet& p, uint8_t from) {
  if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6 || p[15] != from) return std::nullopt;
  const size_t ip = size_t(p[0] & 15) * 4, tcp = size_t(p[ip + 12] >> 4) * 4;
  if (((size_t(p[2]) << 8) | p[3]) <= ip + tcp) return std::nullopt;
  return (uint32_t(p[ip + 4]) << 24) | (uint32_t(p[ip + 5]) << 16) | (uint32_t(p[ip + 6]) << 8) | p[ip + 7];
}

TEST(Netstack, AHoleLostTwiceGoesAgainAloneWithoutATimeOut) {
  // A hole sent again and lost again after the rest of the window has
  // arrived: no ACK comes to show it still missing, so a timer looks. Left
  // to lwIP's time-out, everything from the hole on went again, held by the
  // receiver or not, from a window of one segment.
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr size_t kSize = 200 << 10;
    struct Seen {
      std::map<uint32_t, int> sends;  // data segments from A, by sequence number
      std::optional<uint32_t> first, hole;
      int dropped = 0;
    };
    auto seen = std::make_shared<Seen>();
    Wire wire{10ms};
    wire.drop = [seen](const netstack::Packet& p) {
      auto seq = DataSeq(p, 1);
      if (!seq) return false;
      seen->sends[*seq]++;
      if (!seen->first) seen->first = *seq;
      // In the last 12 kB, so that once the segments after it are
      // acknowledged nothing more is in flight.
      if (!seen->hole && *seq - *seen->first >= kSize - 12000) seen->hole = *seq;
      if (seen->hole != *seq || seen->dropped == 2) return false;
      seen->dropped++;
      return true;
    };
    co_await SendOver(ex, wire, kSize);
    EXPECT_EQ(seen->dropped, 2);
    CO_ASSERT(seen->hole.has_value());
    EXPECT_GE(seen->sends[*seen->hole], 3);
    int twice = 0;
    for (auto& [seq, n] : seen->sends) twice += seq != *seen->hole && n > 1;
    EXPECT_EQ(twice, 0) << "segments held by the receiver sent again";
  }, std::chrono::seconds(60));
}

TEST(Netstack, ASegmentAcknowledgedSoonAfterItsResendIsNoRateSample) {
  // Of ACKs read in one batch, one shows a hole, the hole goes again, and
  // the next ACK covers it: it arrived from its first sending. Taken as a
  // sample, each such ACK started a round; ten emptied the rate filter and
  // the window fell to four segments. A resend acknowledged a round trip
  // later is an ordinary sample and starts a round.
  struct Case {
    const char* name;
    uint32_t sentAgo;  // how long before its ACK the resend left (µs)
    bool roundStarts;
  };
  // A round trip of 2 s: a test thread descheduled for a while still
  // acknowledges "at once".
  const Case cases[] = {{"acknowledged at once", 3, false}, {"acknowledged a round trip later", 2'400'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp_pcb pcb{};
    pcb.mss = 1160;
    pcb.lastack = pcb.snd_nxt = 1'000'000;
    auto& s = pcb.qs;
    s.mode = 2;  // past start-up: probing for bandwidth
    s.filled = 1;
    s.min_rtt_us = 2'000'000;
    s.min_rtt_at_us = s.cycle_at_us = qs_tcp_now_us();
    s.srtt_us = 2'000'000;
    for (auto& b : s.bw) b = 5'000'000;
    s.cwnd = pcb.cwnd = 200'000;
    s.delivered = s.round_delivered = 50'000'000;
    const uint32_t rounds = s.rounds;
    for (int i = 0; i < 12; i++) {
      tcp_seg seg{};
      seg.len = 1160;
      seg.flags = QS_SEG_AGAIN;
      seg.qs_sent_us = qs_tcp_now_us() - c.sentAgo;
      seg.qs_delivered = s.delivered;
      seg.qs_delivered_us = seg.qs_first_us = seg.qs_sent_us;
      qs_tcp_delivered(&pcb, &seg);
      qs_tcp_ack_end(&pcb);
    }
    if (c.roundStarts) {
      EXPECT_GT(s.rounds, rounds);
    } else {
      EXPECT_EQ(s.rounds, rounds);
      EXPECT_EQ(*std::max_element(std::begin(s.bw), std::end(s.bw)), 5'000'000u);
      EXPECT_GE(pcb.cwnd, 100'000u);
    }
  }
}

TEST(Netstack, TheReceiveWindowFollowsWhatThePathDelivers) {
  // A receiver that announced its whole 4 MiB buffer let a server's TCP
  // overfill the queues of a short path. The window starts at 256 KiB and
  // grows with what arrives per round trip instead: at 20 MB/s over 10 ms
  // (200 kB a round trip) it stays well short of the buffer, over 50 ms
  // (1 MB) it grows. Data held beyond a lost segment is not in flight, so
  // while a hole waits for its resend the window reaches past it. The right
  // edge announced never moves back.
  struct Case {
    const char* name;
    std::chrono::milliseconds oneWay;
    double loss;
    uint32_t atLeast, below;  // bounds on the largest window without holes
  };
  const std::vector<Case> cases = {
      {"10 ms", 5ms, 0, 0, 2u << 20},
      {"50 ms", 25ms, 0, 512u << 10, 5u << 20},
      {"10 ms, 1% loss", 5ms, 0.01, 0, 5u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::Run([c](asio::any_io_executor ex) -> asio::awaitable<void> {
      struct Seen {
        uint32_t most = 0;              // the largest window B announced without SACK blocks
        std::vector<uint32_t> holding;  // the windows of B's ACKs with SACK blocks
        std::optional<uint32_t> edge;   // the right edge B announced last
        int backwards = 0;
      };
      auto seen = std::make_shared<Seen>();
      Wire wire{c.oneWay, c.loss};
      wire.rate = 20e6;
      wire.queue = 4 << 20;
      wire.dropped = std::make_shared<uint64_t>(0);
      wire.late = std::make_shared<base::Clock::duration>(0);
      wire.tap = [seen](const netstack::Packet& p) {
        if (p.size() < 40 || (p[0] >> 4) != 4 || p[9] != 6 || p[15] != 2) return;
        const size_t ip = size_t(p[0] & 15) * 4, tcp = size_t(p[ip + 12] >> 4) * 4;
        const uint8_t flags = p[ip + 13];
        // The SYN-ACK's window is not scaled; a reset's says nothing.
        if ((flags & 0x06) || !(flags & 0x10)) return;
        const uint32_t wnd = ((uint32_t(p[ip + 14]) << 8) | p[ip + 15]) << 7;
        const uint32_t ack = (uint32_t(p[ip + 8]) << 24) | (uint32_t(p[ip + 9]) << 16) |
                             (uint32_t(p[ip + 10]) << 8) | p[ip + 11];
        // The scaled window field rounds down: up to 127 bytes is no retreat.
        if (seen->edge && static_cast<int32_t>(ack + wnd - *seen->edge) < -127) seen->backwards++;
        if (!seen->edge || static_cast<int32_t>(ack + wnd - *seen->edge) > 0) seen->edge = ack + wnd;
        bool sack = false;
        for (size_t o = ip + 20; o < ip + tcp && p[o] != 0;) {
          if (p[o] == 1) { o++; continue; }
          if (o + 1 >= ip + tcp || p[o + 1] < 2) break;
          sack |= p[o] == 5;
          o += p[o + 1];
        }
        if (sack) seen->holding.push_back(wnd);
        else seen->most = std::max(seen->most, wnd);
      };
      // As through a proxy: B dials, asks, and A answers with the download.
      auto p = Wired(ex, wire);
      auto l = *p.a->Listen(80);
      const auto data = std::make_shared<std::string>(testutil::RandomBytes(8 << 20));
      base::Spawn(ex, [](std::shared_ptr<netstack::TcpListener> l, std::shared_ptr<std::string> data)
                          -> asio::awaitable<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        char req[4];
        size_t have = 0;
        while (have < sizeof req) {
          auto [ec, n] = co_await (*c)->ReadSome(asio::buffer(req + have, sizeof req - have));
          if (ec) co_return;
          have += n;
        }
        co_await (*c)->WriteAll(asio::buffer(*data));
        (*c)->CloseWrite();
      }(l, data));
      auto conn = co_await p.b->Dial(base::Context::Background(ex).WithTimeout(10s), "tcp", "10.0.0.1:80");
      CO_ASSERT(conn.ok());
      co_await (*conn)->WriteAll(asio::buffer(std::string("GET ")));
      std::vector<char> buf(65536);
      size_t got = 0;
      while (true) {
        auto [ec, n] = co_await (*conn)->ReadSome(asio::buffer(buf));
        got += n;
        if (ec) break;
      }
      EXPECT_EQ(got, data->size());
      EXPECT_GE(seen->most, c.atLeast) << "the window did not grow with the path";
      // A loop that fell behind the wire (a loaded machine, ThreadSanitizer's
      // build) delivers in bursts and stretches the round trip the receiver
      // times; that is another path, and its window proves nothing here.
      if (*wire.late <= c.oneWay) {
        EXPECT_LT(seen->most, c.below) << "the window outgrew the path";
      } else {
        std::fprintf(stderr, "note: the wire ran up to %.1f ms late; the window's upper bound is not checked\n",
                     std::chrono::duration<double, std::milli>(*wire.late).count());
      }
      EXPECT_EQ(seen->backwards, 0) << "the right edge moved back";
      // The window without holes only grows: one above its largest reached past a hole.
      const auto beyond = std::count_if(seen->holding.begin(), seen->holding.end(),
                                        [&](uint32_t w) { return w > seen->most + (16u << 10); });
      if (c.loss > 0) {
        EXPECT_GT(beyond, 0) << "holes stalled the window";
      }
      (*conn)->Close();
      l->Close();
    }, std::chrono::seconds(60));
  }
}

TEST(Netstack, IPv6StacksTalk) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = Wired(ex, {}, "fd00::1", "fd00::2", 1280);
    auto l = *p.b->Listen(443);
    base::Spawn(ex, testutil::EchoAccept(l));
    auto ctx = base::Context::Background(ex).WithTimeout(5s);
    auto c = co_await p.a->Dial(ctx, "tcp", "[fd00::2]:443");
    CO_ASSERT(c.ok());
    auto data = testutil::RandomBytes(1 << 20, 3);
    EXPECT_TRUE(co_await testutil::EchoRoundTrip(**c, data) == data);
    auto v4 = co_await p.a->Dial(ctx, "tcp", "10.0.0.2:80");
    CO_ASSERT(!v4.ok());
    EXPECT_EQ(v4.error().Message(), "dial tcp 10.0.0.2:80: connect: network is unreachable");
  });
}

TEST(Netstack, HalfCloseRefusalAndTimeout) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = Wired(ex);
    auto l = *p.b->Listen(7);
    base::Spawn(ex, [](std::shared_ptr<netstack::TcpListener> l) -> asio::awaitable<void> {
      auto c = co_await l->Accept();
      std::string all;
      char buf[1000];
      while (true) {  // ends only when the client half-closes
        auto [ec, n] = co_await (*c)->ReadSome(asio::buffer(buf));
        all.append(buf, n);
        if (ec) break;
      }
      std::string reply = "got " + std::to_string(all.size());
      co_await (*c)->WriteAll(asio::buffer(reply));
      (*c)->Close();
    }(l));
    auto ctx = base::Context::Background(ex).WithTimeout(5s);
    auto c = *co_await p.a->Dial(ctx, "tcp", "10.0.0.2:7");
    co_await c->WriteAll(asio::buffer(std::string("hello")));
    c->CloseWrite();
    std::string got;
    char buf[100];
    while (true) {
      auto [ec, n] = co_await c->ReadSome(asio::buffer(buf));
      got.append(buf, n);
      if (ec) break;
    }
    EXPECT_EQ(got, "got 5");

    auto refused = co_await p.a->Dial(ctx, "tcp", "10.0.0.2:9");
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error().Message(), "dial tcp 10.0.0.2:9: connect: connection refused");
    EXPECT_FALSE(refused.error().IsTimeout());

    // Nobody answers for this address: the caller's deadline ends the dial.
    auto lost = co_await p.a->Dial(base::Context::Background(ex).WithTimeout(300ms), "tcp", "10.0.0.77:80");
    CO_ASSERT(!lost.ok());
    EXPECT_EQ(lost.error().Message(), "dial tcp 10.0.0.77:80: i/o timeout");
    EXPECT_TRUE(lost.error().IsTimeout());

    auto v6 = co_await p.a->Dial(ctx, "tcp", "[2001:db8::1]:80");
    CO_ASSERT(!v6.ok());
    EXPECT_EQ(v6.error().Message(), "dial tcp [2001:db8::1]:80: connect: network is unreachable");
  });
}

TEST(Netstack, ClosingTheDeviceEndsEveryConnectionAtOnce) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = Wired(ex);
    auto l = *p.b->Listen(80);
    base::Spawn(ex, testutil::EchoAccept(l));
    auto ctx = base::Context::Background(ex).WithTimeout(5s);
    auto c1 = *co_await p.a->Dial(ctx, "tcp", "10.0.0.2:80");
    auto c2 = *co_await p.a->Dial(ctx, "tcp", "10.0.0.2:80");
    base::error_code readErr;
    bool readDone = false;
    base::Spawn(ex, [](base::StreamPtr c, base::error_code& e, bool& done) -> asio::awaitable<void> {
      char b[10];
      auto [ec, n] = co_await c->ReadSome(asio::buffer(b));
      e = ec;
      done = true;
    }(c1, readErr, readDone));
    std::vector<netstack::Packet> pending;
    bool deviceDone = false;
    base::Error deviceErr;
    base::Spawn(ex, [](std::shared_ptr<Stack> s, bool& done, base::Error& err) -> asio::awaitable<void> {
      // A second reader of the device, parked (the pipe holds the first).
      std::vector<netstack::Packet> out;
      auto r = co_await s->Read(out, 1);
      while (r) {
        out.clear();
        r = co_await s->Read(out, 1);
      }
      err = r.error();
      done = true;
    }(p.a, deviceDone, deviceErr));
    co_await base::Sleep(20ms);
    p.a->Close();
    co_await base::Sleep(10ms);
    EXPECT_TRUE(readDone);
    EXPECT_TRUE(readErr);
    EXPECT_TRUE(deviceDone);
    EXPECT_EQ(deviceErr, netstack::ErrClosed());
    EXPECT_TRUE(co_await c2->WriteAll(asio::buffer(std::string("x"))));
    auto late = co_await p.a->Dial(ctx, "tcp", "10.0.0.2:80");
    EXPECT_FALSE(late.ok());
  });
}

// Answers A queries for svc.test; everything else does not exist. The first
// queries get the failure codes in `failures` instead, one each.
asio::awaitable<void> TinyDns(std::shared_ptr<netstack::UdpConn> u, std::vector<uint8_t> failures = {}) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    auto d = co_await u->RecvFrom(base::Context::Background(ex));
    if (!d) co_return;
    auto& q = d->data;
    if (q.size() < 12) continue;
    // Echo the question; flags: response, recursion available.
    netstack::Packet r(q.begin(), q.end());
    r[2] = 0x81;
    r[3] = 0x80;
    std::string name;
    for (size_t i = 12; i < q.size() && q[i] != 0; i += q[i] + 1) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[i + 1]), q[i]);
    }
    uint16_t qtype = static_cast<uint16_t>((q[q.size() - 4] << 8) | q[q.size() - 3]);
    if (!failures.empty()) {
      r[3] = 0x80 | failures.front();
      failures.erase(failures.begin());
    } else if (name != "svc.test") {
      r[3] = 0x83;  // NXDOMAIN
    } else if (qtype == netstack::dns::kA) {
      r[7] = 1;  // one answer
      netstack::Packet rr = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 2};
      r.insert(r.end(), rr.begin(), rr.end());
    }
    u->SendTo(r, d->from, d->port);
  }
}

TEST(Netstack, NamesResolveThroughTheStacksOwnServers) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = Wired(ex);
    auto dnsSock = *p.b->ListenUDP(53);
    base::Spawn(ex, TinyDns(dnsSock));
    auto l = *p.b->Listen(80);
    base::Spawn(ex, testutil::EchoAccept(l));
    auto ctx = base::Context::Background(ex).WithTimeout(5s);
    auto ips = co_await p.a->Resolve(ctx, "svc.test");
    EXPECT_TRUE(ips.ok());
    if (ips.ok()) {
      EXPECT_EQ(ips->size(), 1u);
      EXPECT_EQ(ips->front().to_string(), "10.0.0.2");
    }
    auto c = co_await p.a->Dial(ctx, "tcp", "svc.test:80");
    EXPECT_TRUE(c.ok());
    if (c.ok()) {
      EXPECT_EQ(co_await testutil::EchoRoundTrip(**c, "by name"), "by name");
    }
    auto missing = co_await p.a->Dial(ctx, "tcp", "nope.test:80");
    CO_ASSERT(!missing.ok());
    EXPECT_EQ(missing.error().Message(), "dial tcp nope.test:80: lookup nope.test: no such host");
    dnsSock->Close();
    auto silent = co_await p.a->Resolve(base::Context::Background(ex).WithTimeout(300ms), "svc.test");
    CO_ASSERT(!silent.ok());
    EXPECT_TRUE(silent.error().IsTimeout());
  });
}

TEST(Netstack, AServerThatFailsOrRefusesHandsTheQuestionToTheNext) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Three entries for one server: it answers SERVFAIL, then REFUSED, then
    // the address; only trying each entry in turn reaches the answer.
    Pair p{Make(ex, "10.0.0.1", 1420, {"10.0.0.2", "10.0.0.2", "10.0.0.2"}), Make(ex, "10.0.0.2")};
    testutil::Connect(ex, p.a, p.b, {});
    auto dnsSock = *p.b->ListenUDP(53);
    base::Spawn(ex, TinyDns(dnsSock, {2, 5}));
    auto ips = co_await p.a->Resolve(base::Context::Background(ex).WithTimeout(5s), "svc.test");
    CO_ASSERT(ips.ok());
    EXPECT_EQ(ips->front().to_string(), "10.0.0.2");

    // When every server fails, the answer says so instead of "no such host".
    dnsSock->Close();
    dnsSock = *p.b->ListenUDP(53);
    base::Spawn(ex, TinyDns(dnsSock, {2, 5, 2, 2, 2, 2}));
    auto failed = co_await p.a->Resolve(base::Context::Background(ex).WithTimeout(5s), "svc.test");
    CO_ASSERT(!failed.ok());
    EXPECT_EQ(failed.error().Message(), "lookup svc.test: server misbehaving");
    dnsSock->Close();
  });
}

// Standard output is the engine's event stream: lwIP's own diagnostics must
// go elsewhere.
TEST(Netstack, LwipDiagnosticsStayOffStandardOutput) {
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  dup2(pipefd[1], STDOUT_FILENO);
  LWIP_PLATFORM_DIAG(("lwip says %d\n", 42));
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(pipefd[1]);
  char buf[64];
  EXPECT_EQ(read(pipefd[0], buf, sizeof buf), 0);
  close(pipefd[0]);
}

TEST(Netstack, DnsMessages) {
  auto q = netstack::dns::BuildQuery(0x1234, "a.example.", netstack::dns::kAAAA);
  ASSERT_TRUE(q.ok());
  netstack::Packet want = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 28, 0, 1};
  EXPECT_EQ(*q, want);
  EXPECT_FALSE(netstack::dns::BuildQuery(1, "", 1).ok());
  EXPECT_FALSE(netstack::dns::BuildQuery(1, "a..b", 1).ok());
  EXPECT_FALSE(netstack::dns::BuildQuery(1, std::string(64, 'x') + ".com", 1).ok());
  // Truncated and foreign answers are not trusted.
  EXPECT_FALSE(netstack::dns::ParseResponse(std::span<const uint8_t>(want.data(), 5), 0x1234, 1).valid);
  EXPECT_FALSE(netstack::dns::ParseResponse(want, 0x1234, 1).valid);  // not a response
  auto resp = want;
  resp[2] |= 0x80;
  resp[7] = 9;  // claims nine answers, has none
  auto a = netstack::dns::ParseResponse(resp, 0x1234, netstack::dns::kAAAA);
  EXPECT_TRUE(a.valid);
  EXPECT_TRUE(a.addrs.empty());
}

// An IPv4 TCP SYN from 10.0.0.1:40000 to dst:port, checksums filled in.
netstack::Packet Syn(std::array<uint8_t, 4> dst, uint16_t port) {
  netstack::Packet p(40, 0);
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = 6;
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 1;
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  auto sum = [](const uint8_t* d, size_t n, uint32_t acc) {
    for (size_t i = 0; i + 1 < n; i += 2) acc += (d[i] << 8) | d[i + 1];
    return acc;
  };
  auto fold = [](uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc);
  };
  uint16_t ipsum = fold(sum(p.data(), 20, 0));
  p[10] = ipsum >> 8, p[11] = ipsum & 0xFF;
  uint8_t* t = p.data() + 20;
  t[0] = 40000 >> 8, t[1] = 40000 & 0xFF, t[2] = port >> 8, t[3] = port & 0xFF;
  t[7] = 1;           // sequence
  t[12] = 5 << 4;     // header length
  t[13] = 0x02;       // SYN
  t[14] = 0xFF, t[15] = 0xFF;
  uint8_t pseudo[12] = {10, 0, 0, 1, dst[0], dst[1], dst[2], dst[3], 0, 6, 0, 20};
  uint16_t tsum = fold(sum(t, 20, sum(pseudo, 12, 0)));
  t[16] = tsum >> 8, t[17] = tsum & 0xFF;
  return p;
}

TEST(Netstack, StacksSharingAnAddressNeverCrossAndForeignPacketsAreDropped) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Two near stacks with the same address, each wired to its own far stack.
    auto p1 = Wired(ex, {}, "10.0.0.1", "10.0.0.2");
    auto p2 = Wired(ex, {}, "10.0.0.1", "10.0.0.3");
    for (auto [s, name] : {std::pair{p1.b, "one"}, std::pair{p2.b, "two"}}) {
      auto l = *s->Listen(80);
      base::Spawn(ex, [](std::shared_ptr<netstack::TcpListener> l, std::string name) -> asio::awaitable<void> {
        while (true) {
          auto c = co_await l->Accept();
          if (!c) co_return;
          co_await (*c)->WriteAll(asio::buffer(name));
          (*c)->CloseWrite();
        }
      }(l, name));
    }
    auto ctx = base::Context::Background(ex).WithTimeout(5s);
    std::vector<base::StreamPtr> open;
    for (int i = 0; i < 3; i++) {
      for (auto [s, far, name] : {std::tuple{p1.a, "10.0.0.2:80", "one"}, std::tuple{p2.a, "10.0.0.3:80", "two"}}) {
        auto c = *co_await s->Dial(ctx, "tcp", far);
        std::string got;
        char buf[16];
        while (true) {
          auto [ec, n] = co_await c->ReadSome(asio::buffer(buf));
          got.append(buf, n);
          if (ec) break;
        }
        EXPECT_EQ(got, name);
        open.push_back(c);  // keep them, so their ports stay taken
      }
    }
    // Neither near stack reaches the other's far side.
    auto cross = co_await p1.a->Dial(base::Context::Background(ex).WithTimeout(200ms), "tcp", "10.0.0.3:80");
    EXPECT_FALSE(cross.ok());

    // A stand-alone stack: a SYN for its address gets a reset back, one for
    // another address gets nothing.
    auto lone = Make(ex, "10.0.0.2");
    std::vector<netstack::Packet> out;
    lone->Write(Syn({10, 0, 0, 9}, 80).data(), 40);
    lone->Write(Syn({10, 0, 0, 2}, 81).data(), 40);
    auto r = co_await lone->Read(out, 8);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(out.size(), 1u);
    if (!out.empty()) {
      EXPECT_EQ(out[0][12], 10);  // from 10.0.0.2 ...
      EXPECT_EQ(out[0][15], 2);
      EXPECT_EQ(out[0][20 + 13] & 0x04, 0x04);  // ... a reset
      EXPECT_EQ((out[0][20] << 8) | out[0][21], 81);
    }
    lone->Close();
  });
}

TEST(Netstack, AnnouncesAnMssThatFollowsTheMtuAndScalesItsWindow) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<netstack::Packet> syns;
    Wire tap;
    tap.tap = [&](const netstack::Packet& p) {
      if (p.size() >= 40 && p[9] == 6 && (p[20 + 13] & 0x02)) syns.push_back(p);
    };
    auto p = Wired(ex, tap, "10.0.0.1", "10.0.0.2", 1280);
    auto l = *p.b->Listen(80);
    base::Spawn(ex, testutil::EchoAccept(l));
    auto c = co_await p.a->Dial(base::Context::Background(ex).WithTimeout(5s), "tcp", "10.0.0.2:80");
    EXPECT_TRUE(c.ok());
    EXPECT_GE(syns.size(), 1u);
    if (syns.empty()) co_return;
    // Options follow the 20-byte TCP header: find MSS (2) and window scale (3).
    const auto& s = syns[0];
    size_t thl = (s[20 + 12] >> 4) * 4;
    int mss = -1, wscale = -1;
    for (size_t i = 40; i < 20 + thl;) {
      uint8_t kind = s[i];
      if (kind == 0) break;
      if (kind == 1) { i++; continue; }
      uint8_t len = s[i + 1];
      if (kind == 2) mss = (s[i + 2] << 8) | s[i + 3];
      if (kind == 3) wscale = s[i + 2];
      i += len;
    }
    EXPECT_EQ(mss, 1280 - 40);
    EXPECT_EQ(wscale, 7);
  });
}

}  // namespace

namespace {

// An IPv4 TCP segment: flow 10.0.0.1:1000 -> 10.0.0.2:80 unless changed.
netstack::Packet Segment(uint32_t ack, uint8_t flags = 0x10, size_t payload = 0, size_t options = 0,
                         uint8_t dstLast = 2, bool v6 = false) {
  const size_t ip = v6 ? 40 : 20, tcp = 20 + options;
  netstack::Packet p(ip + tcp + payload);
  if (v6) {
    p[0] = 0x60;
    p[6] = 6;
    p[23] = 1;
    p[39] = dstLast;
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
    p[9] = 6;
    p[12] = 10, p[15] = 1;
    p[16] = 10, p[19] = dstLast;
  }
  p[ip + 0] = 0x03, p[ip + 1] = 0xe8;  // 1000
  p[ip + 3] = 80;
  for (int i = 0; i < 4; i++) p[ip + 8 + i] = uint8_t(ack >> (24 - 8 * i));
  p[ip + 12] = uint8_t(tcp / 4 << 4);
  p[ip + 13] = flags;
  return p;
}

TEST(Netstack, OnlyAnAdvancingPureAckSupersedesOneWaitingToLeave) {
  struct Case {
    const char* name;
    netstack::Packet newer, older;
    bool merged;
  };
  const Case cases[] = {
      {"advancing ACK", Segment(2000), Segment(1000), true},
      {"advancing ACK with options", Segment(2000, 0x10, 0, 12), Segment(1000, 0x10, 0, 12), true},
      {"IPv6", Segment(2000, 0x10, 0, 0, 2, true), Segment(1000, 0x10, 0, 0, 2, true), true},
      {"across the wrap of sequence numbers", Segment(5), Segment(0xfffffff0u), true},
      {"duplicate ACK", Segment(1000), Segment(1000), false},
      {"older ACK", Segment(1000), Segment(2000), false},
      {"the waiting one carries data", Segment(2000), Segment(1000, 0x18, 100), false},
      {"the new one carries data", Segment(2000, 0x18, 100), Segment(1000), false},
      {"a FIN", Segment(2000, 0x11), Segment(1000), false},
      {"the waiting one is a FIN", Segment(2000), Segment(1000, 0x11), false},
      {"different options (SACK blocks)", Segment(2000, 0x10, 0, 12), Segment(1000), false},
      {"another flow", Segment(2000, 0x10, 0, 0, 3), Segment(1000), false},
      {"another IP version", Segment(2000, 0x10, 0, 0, 2, true), Segment(1000), false},
  };
  for (const auto& c : cases) EXPECT_EQ(netstack::SupersedesAck(c.newer, c.older), c.merged) << c.name;
  // Not TCP: never.
  auto udp = Segment(2000), udpOld = Segment(1000);
  udp[9] = udpOld[9] = 17;
  EXPECT_FALSE(netstack::SupersedesAck(udp, udpOld));
  EXPECT_FALSE(netstack::SupersedesAck(netstack::Packet(10), Segment(1000)));
}

}  // namespace
