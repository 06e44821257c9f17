// What a hostile tunnel server can make a stack hold: packets are written
// into the stack as a tunnel's device would, made by hand here so that they
// can lie about their length or leave holes no real sender would.
#include <malloc.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/cc.h"

#include "testutil.h"
#include "netstack/netstack.h"
// lwIP's own headers last: they define byte-order macros the system's would meet.
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netstack::Packet;
using netstack::Stack;

// The byte a sender puts at a sequence number: resends and the first
// sending agree, so data delivered in order can be checked.
uint8_t ByteAt(uint32_t seq) { return uint8_t(seq * 7 + 3); }

uint16_t Checksum(const uint8_t* d, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += (d[i] << 8) | d[i + 1];
  if (n & 1) acc += d[n - 1] << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// A TCP segment from 10.0.0.1:port to 10.0.0.2:80 carrying the sender's
// bytes for [seq, seq + len), checksums filled in. With v6Options of 0 or
// more, from fd00::1 to fd00::2 instead, behind a destination options
// header of that many bytes (a multiple of 8) when not 0.
Packet Segment(uint16_t port, uint32_t seq, uint32_t ack, uint8_t flags, size_t len = 0,
               std::vector<uint8_t> options = {}, int v6Options = -1) {
  const size_t tcp = 20 + options.size();
  const size_t ext = v6Options > 0 ? size_t(v6Options) : 0;
  const size_t head = v6Options < 0 ? 20 : 40 + ext;
  Packet p(head + tcp + len, 0);
  uint32_t pseudoSum = 0;
  if (v6Options < 0) {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1;
    p[16] = 10, p[19] = 2;
    const uint16_t ipsum = Checksum(p.data(), 20);
    p[10] = ipsum >> 8, p[11] = ipsum & 0xFF;
    const uint8_t pseudo[12] = {10, 0, 0, 1, 10, 0, 0, 2, 0, 6, uint8_t((tcp + len) >> 8), uint8_t(tcp + len)};
    pseudoSum = uint16_t(~Checksum(pseudo, 12));
  } else {
    p[0] = 0x60;
    const size_t payload = ext + tcp + len;
    p[4] = uint8_t(payload >> 8), p[5] = uint8_t(payload);
    p[6] = ext ? 60 : 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1;   // fd00::1
    p[24] = 0xfd, p[39] = 2;  // fd00::2
    if (ext) {
      p[40] = 6;
      p[41] = uint8_t(ext / 8 - 1);
      p[42] = 1;  // PadN over the rest
      p[43] = uint8_t(ext - 4);
    }
    uint8_t pseudo[40] = {};
    std::copy(p.begin() + 8, p.begin() + 40, pseudo);
    pseudo[34] = uint8_t((tcp + len) >> 8), pseudo[35] = uint8_t(tcp + len), pseudo[39] = 6;
    pseudoSum = uint16_t(~Checksum(pseudo, 40));
  }
  uint8_t* t = p.data() + head;
  t[0] = port >> 8, t[1] = port & 0xFF, t[3] = 80;
  for (int i = 0; i < 4; i++) t[4 + i] = uint8_t(seq >> (24 - 8 * i)), t[8 + i] = uint8_t(ack >> (24 - 8 * i));
  t[12] = uint8_t(tcp / 4 << 4);
  t[13] = flags;
  t[14] = 0xFF, t[15] = 0xFF;
  std::copy(options.begin(), options.end(), t + 20);
  for (size_t i = 0; i < len; i++) t[tcp + i] = ByteAt(seq + uint32_t(i));
  const uint16_t tsum = Checksum(t, tcp + len, pseudoSum);
  t[16] = tsum >> 8, t[17] = tsum & 0xFF;
  return p;
}

constexpr uint8_t kAck = 0x10, kSyn = 0x02;
constexpr uint32_t kIsn = 1000;  // the peer's; its data starts at kIsn + 1

// The far end of a stack's tunnel: it opens connections by hand to a
// listener on the stack, which reads each to its end.
struct Peer {
  std::shared_ptr<Stack> stack;
  std::shared_ptr<netstack::TcpListener> listener;
  std::map<uint16_t, uint32_t> next;  // by port: the stack's next sequence number
  std::vector<std::string> got;       // by order of acceptance: what was read
  std::unique_ptr<base::Event> changed;
  bool paused = false;  // the application reads nothing while set
  int v6Options = -1;   // IPv4 unless 0 or more: see Segment

  void Write(const Packet& p) { stack->Write(p.data(), p.size()); }
  // The sender's bytes [seq, seq + len) on the connection from `port`.
  void Send(uint16_t port, uint32_t seq, size_t len) {
    Write(Segment(port, seq, next[port], kAck, len, {}, v6Options));
  }

  // A handshake from `port` (window scaling and SACK offered), done once the
  // stack has accepted the connection.
  asio::awaitable<void> Open(uint16_t port) {
    const size_t before = got.size();
    // MSS 1400, SACK permitted, window scale 7.
    Write(Segment(port, kIsn, 0, kSyn, 0, {2, 4, 0x05, 0x78, 4, 2, 3, 3, 7, 0, 0, 0}, v6Options));
    while (next.count(port) == 0) co_await changed->Wait();
    Write(Segment(port, kIsn + 1, next[port], kAck, 0, {}, v6Options));
    while (got.size() == before) co_await changed->Wait();
  }

  // Until the connection accepted `index`-th has read `n` bytes.
  asio::awaitable<void> WaitRead(size_t index, size_t n) {
    while (got[index].size() < n) co_await changed->Wait();
  }

  // The connection from `port`: its out-of-order queue's segments and bytes.
  std::pair<size_t, size_t> OutOfOrder(uint16_t port) const {
    size_t segs = 0, bytes = 0;
    for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (pcb->remote_port != port || pcb->local_port != 80) continue;
      for (struct tcp_seg* s = pcb->ooseq; s != nullptr; s = s->next) segs++, bytes += s->len;
    }
    return {segs, bytes};
  }
};

// A stack at 10.0.0.2 listening on port 80, its packets to the peer read.
std::shared_ptr<Peer> Start(asio::any_io_executor ex, size_t budget = netstack::Options{}.budget, bool v6 = false) {
  auto peer = std::make_shared<Peer>();
  if (v6) peer->v6Options = 0;
  netstack::Options opt{v6 ? "fd00::2" : "10.0.0.2", {}, 1420};
  opt.budget = budget;
  peer->stack = *Stack::Create(ex, opt);
  peer->listener = *peer->stack->Listen(80);
  peer->changed = std::make_unique<base::Event>(ex);
  base::Spawn(ex, [](std::shared_ptr<Peer> p) -> asio::awaitable<void> {
    std::vector<Packet> out;
    while (true) {
      out.clear();
      if (!co_await p->stack->Read(out, 64)) co_return;
      for (const auto& s : out) {
        const bool v6 = !s.empty() && s[0] >> 4 == 6;
        const size_t h = v6 ? 40 : 20;
        if (s.size() < h + 20 || s[v6 ? 6 : 9] != 6 || (s[h + 13] & (kSyn | kAck)) != (kSyn | kAck)) continue;
        const uint8_t* t = s.data() + h;
        const uint32_t seq = uint32_t(t[4]) << 24 | uint32_t(t[5]) << 16 | uint32_t(t[6]) << 8 | t[7];
        p->next[uint16_t(t[2] << 8 | t[3])] = seq + 1;
      }
      p->changed->Notify();
    }
  }(peer));
  base::Spawn(ex, [](std::shared_ptr<Peer> p) -> asio::awaitable<void> {
    while (true) {
      auto c = co_await p->listener->Accept();
      if (!c) co_return;
      const size_t index = p->got.size();
      p->got.emplace_back();
      p->changed->Notify();
      base::Spawn(co_await asio::this_coro::executor,
                  [](std::shared_ptr<Peer> p, base::StreamPtr s, size_t index) -> asio::awaitable<void> {
                    std::vector<char> buf(65536);
                    while (true) {
                      while (p->paused) co_await p->changed->Wait();
                      auto [ec, n] = co_await s->ReadSome(asio::buffer(buf));
                      p->got[index].append(buf.data(), n);
                      p->changed->Notify();
                      if (ec) break;
                    }
                  }(p, *c, index));
    }
  }(peer));
  return peer;
}

// Closes the stack as a test ends, early or not, so that its readers end.
struct Closing {
  std::shared_ptr<Stack> stack;
  ~Closing() { stack->Close(); }
};

// What the sender's bytes [from, from + n) are.
std::string Expected(uint32_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(ByteAt(from + uint32_t(i)));
  return s;
}

// Lets the stack's reader and the application run.
asio::awaitable<void> Yield(asio::any_io_executor ex) { co_await asio::post(ex, asio::use_awaitable); }

// The bytes a held packet may take beyond its own length (the pbuf and our
// bookkeeping); a large datagram's size is far beyond.
constexpr size_t kPacketOverhead = 128;

TEST(NetstackMemory, APacketIsHeldAtTheLengthItClaimsOrDropped) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto peer = Start(ex);
    Closing closing{peer->stack};
    co_await peer->Open(40000);
    struct Case {
      const char* name;
      size_t claimed;   // the IP total length
      size_t datagram;  // what arrives
      bool queued;      // held out of order, at the claimed length
    };
    const Case cases[] = {
        {"a large datagram that claims a one-byte segment", 41, 65000, true},
        {"a datagram as long as it claims", 41, 41, true},
        {"a claim beyond the datagram", 1000, 41, false},
        {"a claim shorter than the IP header", 19, 65000, false},
    };
    uint32_t seq = kIsn + 3;  // past a hole at kIsn + 1
    for (const auto& c : cases) {
      Packet p = Segment(40000, seq, peer->next[40000], kAck, 1);
      p.resize(c.datagram, 0);
      p[2] = uint8_t(c.claimed >> 8), p[3] = uint8_t(c.claimed);
      p[10] = p[11] = 0;
      const uint16_t sum = Checksum(p.data(), 20);
      p[10] = sum >> 8, p[11] = sum & 0xFF;
      const size_t held = peer->stack->Held();
      const size_t queued = peer->OutOfOrder(40000).first;
      peer->Write(p);
      EXPECT_EQ(peer->OutOfOrder(40000).first, queued + (c.queued ? 1 : 0)) << c.name;
      EXPECT_LE(peer->stack->Held() - held, c.queued ? c.claimed + kPacketOverhead : 0) << c.name;
      seq += 2;
    }
  });
}

TEST(NetstackMemory, OneByteSegmentsPastAHoleStayWithinTheQueuesLimitsAndTheStreamSurvives) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto peer = Start(ex);
    Closing closing{peer->stack};
    co_await peer->Open(40000);
    // One byte at every second sequence number past a hole at kIsn + 1.
    constexpr size_t kSegments = 100000, kMaxSegs = 4096;
    size_t most = 0;
    for (size_t i = 0; i < kSegments; i++) {
      peer->Send(40000, kIsn + 2 + 2 * uint32_t(i), 1);
      if (i % 256 != 255) continue;
      co_await Yield(ex);
      const auto [segs, bytes] = peer->OutOfOrder(40000);
      most = std::max(most, segs);
      // Given up at once when over: unbounded, the queue's walks grow quadratic.
      if (segs > kMaxSegs || bytes > size_t(TCP_WND) || peer->stack->Held() > kMaxSegs * (41 + kPacketOverhead)) {
        ADD_FAILURE() << "after " << i + 1 << " segments: " << segs << " queued, " << bytes << " bytes, "
                      << peer->stack->Held() << " held";
        co_return;
      }
    }
    EXPECT_GE(most, kMaxSegs / 2);  // the queue was used, up to its limit
    // The sender fills the hole and sends everything again, in order.
    const size_t total = 2 * kSegments + 1;
    for (size_t off = 0; off < total; off += 1400) {
      peer->Send(40000, kIsn + 1 + uint32_t(off), std::min<size_t>(1400, total - off));
      if (off % (64 * 1400) == 0) co_await Yield(ex);
    }
    co_await peer->WaitRead(0, total);
    EXPECT_TRUE(peer->got[0] == Expected(kIsn + 1, total));
    EXPECT_EQ(peer->OutOfOrder(40000).first, 0u);
  });
}

TEST(NetstackMemory, ConnectionsTogetherHoldNoMoreThanTheStacksBudget) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    constexpr size_t kBudget = 256 * 1024, kConns = 8, kSegs = 100, kMss = 1400;
    auto peer = Start(ex, kBudget);
    Closing closing{peer->stack};
    for (size_t c = 0; c < kConns; c++) co_await peer->Open(uint16_t(40000 + c));
    // Each connection gets full segments past a hole, four times the budget in all.
    for (size_t c = 0; c < kConns; c++) {
      for (size_t i = 0; i < kSegs; i++) {
        peer->Send(uint16_t(40000 + c), kIsn + 1 + uint32_t(kMss * (i + 1)), kMss);
        if (peer->stack->Held() > kBudget) {
          ADD_FAILURE() << "connection " << c << ", segment " << i << ": " << peer->stack->Held() << " held";
          co_return;
        }
      }
      co_await Yield(ex);
    }
    EXPECT_GE(peer->stack->Held(), kBudget - 2 * (kMss + kPacketOverhead));  // full
    EXPECT_EQ(peer->OutOfOrder(uint16_t(40000 + kConns - 1)).first, 0u);  // the last found no room
    // In-order data still goes in while the budget is full: the holes are
    // filled from the last connection to the first, each stream sent again.
    const size_t total = kMss * (kSegs + 1);
    for (size_t c = kConns; c-- > 0;) {
      for (size_t off = 0; off < total; off += kMss) peer->Send(uint16_t(40000 + c), kIsn + 1 + uint32_t(off), kMss);
      co_await peer->WaitRead(c, total);
      EXPECT_TRUE(peer->got[c] == Expected(kIsn + 1, total)) << "connection " << c;
    }
    EXPECT_LE(peer->stack->Held(), kBudget);
  });
}

// In order too: what waits for a slow application is its bytes, not one
// packet and its bookkeeping per byte.
TEST(NetstackMemory, OneByteSegmentsInOrderHoldAboutTheirBytes) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto peer = Start(ex);
    Closing closing{peer->stack};
    co_await peer->Open(40000);
    peer->paused = true;
    constexpr size_t kSegments = 100000;
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 0; i < kSegments; i++) {
      peer->Send(40000, kIsn + 1 + uint32_t(i), 1);
      if (i % 256 == 255) co_await Yield(ex);
    }
    co_await Yield(ex);
    const size_t grown = mallinfo2().uordblks - before;
    // 100 KB waiting; one packet per byte would hold about 15 MB.
    EXPECT_LT(grown, 4 * kSegments) << grown << " bytes grown";
    peer->paused = false;
    peer->changed->Notify();
    co_await peer->WaitRead(0, kSegments);
    EXPECT_TRUE(peer->got[0] == Expected(kIsn + 1, kSegments));
  });
}

// Nor may a segment whose packet is much larger than its data hold all of
// it: here IPv6 destination options (lwIP takes any number) of 2 KB carry
// 600 bytes each, for an application that does not read.
TEST(NetstackMemory, SegmentsInLargePacketsHoldAboutTheirBytes) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto peer = Start(ex, netstack::Options{}.budget, true);
    Closing closing{peer->stack};
    co_await peer->Open(40000);
    peer->paused = true;
    peer->v6Options = 2040;
    constexpr size_t kSegments = 2000, kLen = 600;
    const size_t before = peer->stack->Held();
    for (size_t i = 0; i < kSegments; i++) {
      peer->Send(40000, kIsn + 1 + uint32_t(i * kLen), kLen);
      if (i % 64 == 63) co_await Yield(ex);
    }
    co_await Yield(ex);
    const size_t held = peer->stack->Held() - before;
    // 1.2 MB waiting; kept whole, the packets would hold 5.4 MB.
    EXPECT_LT(held, 3 * kSegments * kLen / 2) << held << " bytes held";
    peer->paused = false;
    peer->changed->Notify();
    co_await peer->WaitRead(0, kSegments * kLen);
    EXPECT_TRUE(peer->got[0] == Expected(kIsn + 1, kSegments * kLen));
  });
}

// A UDP datagram from 10.0.0.1:5000 to 10.0.0.2:5353 in two IPv4 fragments
// (24 bytes at offset 0, more to come; the rest at offset 24).
std::pair<Packet, Packet> Fragments(uint16_t id, const std::string& payload) {
  Packet whole(8 + payload.size());
  whole[0] = 5000 >> 8, whole[1] = 5000 & 0xFF, whole[2] = 5353 >> 8, whole[3] = 5353 & 0xFF;
  whole[4] = uint8_t(whole.size() >> 8), whole[5] = uint8_t(whole.size());
  std::copy(payload.begin(), payload.end(), whole.begin() + 8);
  auto fragment = [&](size_t from, size_t n, bool more) {
    Packet p(20 + n, 0);
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
    p[4] = uint8_t(id >> 8), p[5] = uint8_t(id);
    const size_t off = from / 8;
    p[6] = uint8_t((more ? 0x20 : 0) | off >> 8), p[7] = uint8_t(off);
    p[8] = 64, p[9] = 17;
    p[12] = 10, p[15] = 1, p[16] = 10, p[19] = 2;
    const uint16_t sum = Checksum(p.data(), 20);
    p[10] = sum >> 8, p[11] = sum & 0xFF;
    std::copy(whole.begin() + long(from), whole.begin() + long(from + n), p.begin() + 20);
    return p;
  };
  return {fragment(0, 24, true), fragment(24, whole.size() - 24, false)};
}

// Stacks with the same address (tunnels of providers that give every client
// one) share lwIP's reassembly: one tunnel's server must not complete
// another tunnel's datagrams with its fragments.
TEST(NetstackMemory, FragmentsOfOneStackNeverCompleteAnothersDatagram) {
  testutil::Run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto a = *Stack::Create(ex, {"10.0.0.2", {}, 1420});
    auto b = *Stack::Create(ex, {"10.0.0.2", {}, 1420});
    Closing ca{a}, cb{b};
    // Only B listens (two stacks of one address cannot bind one port).
    auto ub = *b->ListenUDP(5353);
    const auto [first, rest] = Fragments(77, "a datagram in two fragments, forged");
    a->Write(first.data(), first.size());
    b->Write(rest.data(), rest.size());
    // Then a datagram of B's own, in two fragments too: the first that B
    // delivers.
    const auto [mine1, mine2] = Fragments(78, "the datagram that B's server sent");
    b->Write(mine1.data(), mine1.size());
    b->Write(mine2.data(), mine2.size());
    auto got = co_await ub->RecvFrom(base::Context::Background(ex).WithTimeout(5s));
    EXPECT_TRUE(got.ok()) << got.error().Message();
    if (got) EXPECT_EQ(std::string(got->data.begin(), got->data.end()), "the datagram that B's server sent");
  });
}

}  // namespace
