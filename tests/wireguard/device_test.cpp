// Two of our devices on loopback, with a hand-driven clock and a relay
// between them that sees (and may drop) every datagram: the protocol's
// timers without waiting for them.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "netns.h"
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "base/async.h"
#include "wireguard/device.h"

namespace {

namespace asio = boost::asio;
using namespace wireguard;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using udp = asio::ip::udp;

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) s += d[c >> 4], s += d[c & 15];
  return s;
}

// The stack's side of a device, held by the test.
class FakeTun : public base::PacketDevice {
 public:
  explicit FakeTun(asio::any_io_executor ex) : ready_(ex) {}
  size_t BatchSize() const override { return 16; }
  asio::awaitable<base::Result<size_t>> Read(std::vector<base::Packet>& out, size_t max) override {
    while (outgoing_.empty() && !closed_) co_await ready_.Wait();
    if (closed_) co_return base::Error::New("closed");
    size_t n = 0;
    while (!outgoing_.empty() && n < max) {
      out.push_back(std::move(outgoing_.front()));
      outgoing_.pop_front();
      n++;
    }
    co_return n;
  }
  void Write(std::span<const base::Packet> packets) override {
    for (auto& p : packets) received.push_back(p);
  }
  void Write(const uint8_t* data, size_t len) override { received.emplace_back(data, data + len); }
  void Close() override {
    closed_ = true;
    ready_.Notify();
  }
  bool Closed() const override { return closed_; }

  // An IPv4 packet the stack "sends".
  void Send(const std::string& src, const std::string& dst, const std::string& payload) {
    base::Packet p(20 + payload.size());
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[8] = 64;
    p[9] = 17;
    auto s = asio::ip::make_address_v4(src).to_bytes(), d = asio::ip::make_address_v4(dst).to_bytes();
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    std::memcpy(&p[20], payload.data(), payload.size());
    outgoing_.push_back(std::move(p));
    ready_.Notify();
  }
  std::vector<base::Packet> received;

 private:
  base::Event ready_;
  std::deque<base::Packet> outgoing_;
  bool closed_ = false;
};

struct Seen {
  bool fromA;
  uint8_t type;
  size_t size;
};

// One socket between the two devices: what comes from B goes to A and the
// rest goes to B.
class Relay {
 public:
  Relay(asio::io_context& ioc) : sock_(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) { Receive(); }
  uint16_t Port() { return sock_.local_endpoint().port(); }
  void SetB(uint16_t port) { b_ = udp::endpoint(asio::ip::make_address("127.0.0.1"), port); }
  std::vector<Seen> seen;
  bool drop = false;
  int Count(bool fromA, uint8_t type, size_t size = 0) const {
    int n = 0;
    for (auto& s : seen) n += s.fromA == fromA && s.type == type && (!size || s.size == size);
    return n;
  }
  void Close() { sock_.close(); }
  // Sends B the last datagram A sent, once more: a capture replayed.
  void ReplayToB() {
    boost::system::error_code ignored;
    sock_.send_to(asio::buffer(lastFromA_), b_, 0, ignored);
  }

 private:
  void Receive() {
    sock_.async_receive_from(asio::buffer(buf_), from_, [this](boost::system::error_code ec, size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec && n >= 4) {
        bool fromA = from_ != b_;
        if (fromA) {
          a_ = from_;
          lastFromA_.assign(buf_.data(), buf_.data() + n);
        }
        seen.push_back({fromA, buf_[0], n});
        if (!drop) {
          boost::system::error_code ignored;
          sock_.send_to(asio::buffer(buf_.data(), n), fromA ? b_ : a_, 0, ignored);
        }
      }
      Receive();
    });
  }
  udp::socket sock_;
  std::array<uint8_t, 65536> buf_;
  udp::endpoint from_, a_, b_;
  std::vector<uint8_t> lastFromA_;
};

struct Pair : ::testing::Test {
  asio::io_context ioc;
  SteadyClock::time_point clock = SteadyClock::now();
  Key aKey = GeneratePrivateKey(), bKey = GeneratePrivateKey();
  std::shared_ptr<FakeTun> aTun = std::make_shared<FakeTun>(ioc.get_executor());
  std::shared_ptr<FakeTun> bTun = std::make_shared<FakeTun>(ioc.get_executor());
  Relay relay{ioc};
  std::shared_ptr<Device> a, b;
  std::vector<std::string> bLog;

  Timing Clocked() {
    Timing t;
    t.tick = 1ms;
    t.clock = [this] { return clock; };
    return t;
  }
  void Start(Timing bTiming = {}, const std::string& aExtra = "") {
    if (!bTiming.clock) bTiming = Clocked();
    a = Device::Create(ioc.get_executor(), aTun, nullptr, Clocked());
    b = Device::Create(ioc.get_executor(), bTun, [this](const std::string& l) { bLog.push_back(l); }, bTiming);
    ASSERT_FALSE(b->IpcSet("private_key=" + Hex(bKey) + "\npublic_key=" + Hex(PublicKey(aKey)) +
                           "\nallowed_ip=10.0.0.2/32\n"));
    ASSERT_FALSE(b->Up());
    relay.SetB(b->ListenPort());
    ASSERT_FALSE(a->IpcSet("private_key=" + Hex(aKey) + "\npublic_key=" + Hex(PublicKey(bKey)) +
                           "\nendpoint=127.0.0.1:" + std::to_string(relay.Port()) + "\nallowed_ip=10.0.0.0/24\n" +
                           aExtra));
    ASSERT_FALSE(a->Up());
  }
  void TearDown() override {
    if (a) a->Close();
    if (b) b->Close();
    relay.Close();
    ioc.run_for(20ms);
  }
  // Runs the loop (real time) until `done` holds or two seconds pass.
  bool Until(const std::function<bool()>& done) {
    auto end = SteadyClock::now() + 2s;
    while (!done() && SteadyClock::now() < end) ioc.run_for(2ms);
    return done();
  }
  // Moves the clock and lets the timers see it.
  void Advance(SteadyClock::duration d) {
    clock += d;
    ioc.run_for(30ms);
  }
  void Handshake() {
    aTun->Send("10.0.0.2", "10.0.0.1", "hello");
    ASSERT_TRUE(Until([&] { return bTun->received.size() == 1; }));
    EXPECT_EQ(std::string(bTun->received[0].begin() + 20, bTun->received[0].end()), "hello");
    ioc.run_for(30ms);
    relay.seen.clear();
  }
};

TEST_F(Pair, FirstPacketStartsTheHandshakeAndIsDeliveredAfterIt) {
  Start();
  Handshake();
  // Both ways now, counted as UDP payload on both sides.
  bTun->Send("10.0.0.1", "10.0.0.2", "back");
  ASSERT_TRUE(Until([&] { return aTun->received.size() == 1; }));
  auto get = a->IpcGet();
  EXPECT_EQ(get.find("last_handshake_time_sec=0\n"), std::string::npos) << get;
  EXPECT_EQ(get.find("rx_bytes=0\n"), std::string::npos) << get;
  // A packet from an address B's peer may not use is dropped.
  aTun->Send("10.0.0.9", "10.0.0.1", "spoofed");
  aTun->Send("10.0.0.2", "10.0.0.1", "fine");
  ASSERT_TRUE(Until([&] { return bTun->received.size() == 2; }));
  EXPECT_EQ(std::string(bTun->received[1].begin() + 20, bTun->received[1].end()), "fine");
  // The typed counters agree with the dump.
  auto totals = a->Counters();
  EXPECT_NE(get.find("rx_bytes=" + std::to_string(totals.rxBytes) + "\n"), std::string::npos) << get;
  EXPECT_GT(totals.lastHandshake, std::chrono::system_clock::time_point{});
}

TEST_F(Pair, AReplayedTransportDatagramIsDroppedAndCountsForNothing) {
  Start();
  Handshake();
  aTun->Send("10.0.0.2", "10.0.0.1", "once");
  ASSERT_TRUE(Until([&] { return bTun->received.size() == 2; }));
  auto before = b->Counters();
  relay.ReplayToB();
  aTun->Send("10.0.0.2", "10.0.0.1", "next");  // arrives after the replay
  ASSERT_TRUE(Until([&] { return bTun->received.size() >= 3; }));
  ioc.run_for(20ms);
  ASSERT_EQ(bTun->received.size(), 3u);
  EXPECT_EQ(std::string(bTun->received[2].begin() + 20, bTun->received[2].end()), "next");
  EXPECT_EQ(b->Counters().rxBytes - before.rxBytes, kTransportHeader + 32 + 16);  // "next" alone
}

TEST_F(Pair, BurstsArriveWholeAndInOrderWithAndWithoutSegmentationOffload) {
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    if (a) {
      a->Close();
      b->Close();
      ioc.run_for(20ms);
      aTun = std::make_shared<FakeTun>(ioc.get_executor());
      bTun = std::make_shared<FakeTun>(ioc.get_executor());
    }
    Start();
    a->SetSegmentationOffload(offload);
    // Staged before the handshake, then sent as a run; then runs of equal
    // sizes broken by shorter and longer packets.
    std::vector<std::string> sent;
    auto send = [&](size_t n) {
      std::string payload(n, static_cast<char>('a' + sent.size() % 26));
      payload += std::to_string(sent.size());
      sent.push_back(payload);
      aTun->Send("10.0.0.2", "10.0.0.1", payload);
    };
    for (int i = 0; i < 40; i++) send(1000);
    ASSERT_TRUE(Until([&] { return bTun->received.size() == sent.size(); }));
    for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 30; i++) send(i % 11 == 5 ? 10 : i % 13 == 7 ? 1300 : 1000);
      ASSERT_TRUE(Until([&] { return bTun->received.size() == sent.size(); }));
    }
    for (size_t i = 0; i < sent.size(); i++)
      ASSERT_EQ(std::string(bTun->received[i].begin() + 20, bTun->received[i].end()), sent[i]) << i;
  }
}

// A burst far larger than the sending socket's buffer, on a path that holds
// datagrams (a rate-limited queue in a namespace of the test's own): the
// device waits for room instead of dropping what does not fit.
TEST(DeviceSendPath, ABurstLargerThanTheSendBufferArrivesWhole) {
  if (!testutil::NetNs::Available()) GTEST_SKIP() << "needs root and network namespaces";
  testutil::NetNs ns;
  if (ns.Sh("tc qdisc replace dev lo root tbf rate 100mbit burst 32kb limit 16mb") != 0)
    GTEST_SKIP() << "no tbf queueing discipline";
  // Sockets belong to the namespace they are made in: make them there.
  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int there = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0);
  ASSERT_GE(there, 0);
  ASSERT_EQ(setns(there, CLONE_NEWNET), 0);
  asio::io_context ioc;
  auto aTun = std::make_shared<FakeTun>(ioc.get_executor()), bTun = std::make_shared<FakeTun>(ioc.get_executor());
  Key aKey = GeneratePrivateKey(), bKey = GeneratePrivateKey();
  auto a = Device::Create(ioc.get_executor(), aTun, nullptr);
  auto b = Device::Create(ioc.get_executor(), bTun, nullptr);
  EXPECT_FALSE(b->IpcSet("private_key=" + Hex(bKey) + "\npublic_key=" + Hex(PublicKey(aKey)) +
                         "\nallowed_ip=10.0.0.2/32\n"));
  EXPECT_FALSE(b->Up());
  EXPECT_FALSE(a->IpcSet("private_key=" + Hex(aKey) + "\npublic_key=" + Hex(PublicKey(bKey)) +
                         "\nendpoint=127.0.0.1:" + std::to_string(b->ListenPort()) + "\nallowed_ip=10.0.0.0/24\n"));
  EXPECT_FALSE(a->Up());
  EXPECT_EQ(setns(home, CLONE_NEWNET), 0);
  close(home);
  close(there);
  a->SetSendBuffer(32 * 1024);

  auto until = [&](const std::function<bool()>& done) {
    auto end = SteadyClock::now() + 10s;
    while (!done() && SteadyClock::now() < end) ioc.run_for(5ms);
    return done();
  };
  aTun->Send("10.0.0.2", "10.0.0.1", "hello");
  ASSERT_TRUE(until([&] { return bTun->received.size() == 1; }));
  // 2,000 datagrams of about 1 KB at once: 60 times the buffer.
  const int n = 2000;
  for (int i = 0; i < n; i++) aTun->Send("10.0.0.2", "10.0.0.1", std::string(1000, 'x') + std::to_string(i));
  EXPECT_TRUE(until([&] { return bTun->received.size() == n + 1u; })) << bTun->received.size() - 1 << " of " << n;
  for (size_t i = 1; i < bTun->received.size(); i++)
    ASSERT_EQ(std::string(bTun->received[i].begin() + 1020, bTun->received[i].end()), std::to_string(i - 1)) << i;
  EXPECT_GT(a->Counters().sendWaits, 0u);  // the socket was full at least once
  a->Close();
  b->Close();
  ioc.run_for(20ms);
}

TEST_F(Pair, AnUnansweredHandshakeIsRetriedEveryFiveSecondsForNinetySeconds) {
  Start();
  relay.drop = true;
  aTun->Send("10.0.0.2", "10.0.0.1", "hello");
  ASSERT_TRUE(Until([&] { return relay.Count(true, kTypeInitiation) == 1; }));
  Advance(4900ms);
  EXPECT_EQ(relay.Count(true, kTypeInitiation), 1);
  Advance(450ms);  // past 5 s plus the largest jitter
  EXPECT_TRUE(Until([&] { return relay.Count(true, kTypeInitiation) == 2; }));
  for (int i = 0; i < 17; i++) Advance(5350ms);
  int attempts = relay.Count(true, kTypeInitiation);
  EXPECT_GE(attempts, 17);
  EXPECT_LE(attempts, 19);
  // Given up: no more attempts, and the staged packet is gone.
  for (int i = 0; i < 4; i++) Advance(5350ms);
  EXPECT_EQ(relay.Count(true, kTypeInitiation), attempts);
  // A new packet starts over, and only it arrives.
  relay.drop = false;
  aTun->Send("10.0.0.2", "10.0.0.1", "again");
  ASSERT_TRUE(Until([&] { return bTun->received.size() == 1; }));
  ioc.run_for(30ms);
  ASSERT_EQ(bTun->received.size(), 1u);
  EXPECT_EQ(std::string(bTun->received[0].begin() + 20, bTun->received[0].end()), "again");
}

TEST_F(Pair, SessionsAreRenewedAfterTwoMinutesAndRefusedAfterThree) {
  Start();
  Handshake();
  // Before 120 s: data only. (B's keepalive at 10 s keeps A from taking the
  // session for dead.)
  Advance(11s);
  Advance(108s);
  aTun->Send("10.0.0.2", "10.0.0.1", "1");
  ASSERT_TRUE(Until([&] { return bTun->received.size() == 2; }));
  EXPECT_EQ(relay.Count(true, kTypeInitiation), 0);
  // After 120 s: the data still goes with the old keys, and a new handshake
  // starts.
  Advance(2s);
  relay.seen.clear();
  aTun->Send("10.0.0.2", "10.0.0.1", "2");
  ASSERT_TRUE(Until([&] { return relay.Count(false, kTypeResponse) == 1; }));
  // A has taken the response once its keepalive confirms the new session;
  // moving the clock before that would date the session later.
  ASSERT_TRUE(Until([&] { return relay.Count(true, kTypeTransport, 32) == 1; }));
  ASSERT_GE(relay.seen.size(), 2u);
  EXPECT_EQ(relay.seen[0].type, kTypeTransport);
  EXPECT_EQ(relay.seen[1].type, kTypeInitiation);
  ASSERT_TRUE(Until([&] { return bTun->received.size() == 3; }));

  // 180 s after the last handshake, with the peer silent: nothing is sent
  // under the old keys; the packet waits for a new handshake.
  relay.seen.clear();
  relay.drop = true;
  Advance(181s);
  aTun->Send("10.0.0.2", "10.0.0.1", "3");
  EXPECT_TRUE(Until([&] { return relay.Count(true, kTypeInitiation) >= 1; }));
  EXPECT_EQ(relay.Count(true, kTypeTransport, 64), 0);  // a 21-byte packet, sealed
  relay.drop = false;
  Advance(5400ms);
  ASSERT_TRUE(Until([&] { return bTun->received.size() == 4; }));
}

TEST_F(Pair, KeepalivesPassiveAndPersistent) {
  Start({}, "persistent_keepalive_interval=25\n");
  Handshake();
  // B received data and has sent nothing back: after 10 s it says it is alive.
  Advance(9s);
  EXPECT_EQ(relay.Count(false, kTypeTransport, 32), 0);
  Advance(1100ms);
  EXPECT_TRUE(Until([&] { return relay.Count(false, kTypeTransport, 32) == 1; }));
  // A's persistent keepalive every 25 s of silence.
  relay.seen.clear();
  Advance(14s);
  EXPECT_EQ(relay.Count(true, kTypeTransport, 32), 0);
  Advance(1100ms);
  EXPECT_TRUE(Until([&] { return relay.Count(true, kTypeTransport, 32) == 1; }));
  Advance(25100ms);
  EXPECT_TRUE(Until([&] { return relay.Count(true, kTypeTransport, 32) == 2; }));
}

TEST_F(Pair, SilenceIsTimedFromTheFirstUnansweredPacket) {
  Start();
  Handshake();
  // B gets a packet every 3 s and has nothing to send: it says it is alive
  // 10 s after the first, not 10 s after the stream ends.
  for (size_t i = 0; i < 3; i++) {
    Advance(3s);
    aTun->Send("10.0.0.2", "10.0.0.1", "x");
    ASSERT_TRUE(Until([&] { return bTun->received.size() == i + 2; }));
  }
  EXPECT_EQ(relay.Count(false, kTypeTransport, 32), 0);
  Advance(1100ms);
  EXPECT_TRUE(Until([&] { return relay.Count(false, kTypeTransport, 32) == 1; }));
  // B forgets the session (a restart): A keeps sending and hears nothing, and
  // starts a new handshake 15 s after the first unanswered packet.
  relay.drop = true;
  relay.seen.clear();
  for (int i = 0; i < 4; i++) {
    aTun->Send("10.0.0.2", "10.0.0.1", "y");
    Advance(4s);
  }
  EXPECT_EQ(relay.Count(true, kTypeInitiation), 0);
  Advance(3400ms);
  EXPECT_TRUE(Until([&] { return relay.Count(true, kTypeInitiation) == 1; }));
}

TEST_F(Pair, AResponderUnderLoadAsksForACookieFirst) {
  Timing loaded = Clocked();
  loaded.handshakesBeforeLoad = 0;
  Start(loaded);
  aTun->Send("10.0.0.2", "10.0.0.1", "hello");
  ASSERT_TRUE(Until([&] { return relay.Count(false, kTypeCookieReply) == 1; }));
  EXPECT_EQ(relay.Count(false, kTypeResponse), 0);
  // The retry carries mac2 under the cookie and is answered.
  Advance(5400ms);
  ASSERT_TRUE(Until([&] { return bTun->received.size() == 1; }));
  EXPECT_EQ(relay.Count(false, kTypeResponse), 1);
  EXPECT_EQ(relay.Count(false, kTypeCookieReply), 1);
}

TEST_F(Pair, InitiationsOfOnePeerAreAnsweredAtMostEveryTwentyMilliseconds) {
  Start();
  // A's identity, speaking from a socket of the test's own.
  udp::socket s(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), b->ListenPort());
  auto self = Identity::From(aKey);
  auto peer = PeerKeys::From(PublicKey(bKey), Key{});
  int responses = 0;
  std::array<uint8_t, 256> buf;
  udp::endpoint from;
  std::function<void()> receive = [&] {
    s.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, size_t n) {
      if (ec) return;
      responses += n == kResponseSize && buf[0] == kTypeResponse;
      receive();
    });
  };
  receive();
  auto initiate = [&](uint32_t index) {
    InitiatorState st;
    auto msg = *CreateInitiation(self, peer, index, Tai64nNow(), st);
    s.send_to(asio::buffer(msg), to);
  };
  initiate(1);
  ASSERT_TRUE(Until([&] { return responses == 1; }));
  initiate(2);  // same instant of the test's clock: dropped
  ioc.run_for(30ms);
  EXPECT_EQ(responses, 1);
  Advance(25ms);
  initiate(3);
  ASSERT_TRUE(Until([&] { return responses == 2; }));
}

TEST_F(Pair, MalformedDatagramsAreDropped) {
  Start();
  Handshake();
  udp::socket s(ioc, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), b->ListenPort());
  std::vector<std::vector<uint8_t>> junk = {
      {}, {1}, {1, 0, 0, 0}, {4, 0, 0, 0, 1, 2, 3, 4}, std::vector<uint8_t>(148, 1), std::vector<uint8_t>(92, 2),
      std::vector<uint8_t>(64, 3), std::vector<uint8_t>(200, 4), {9, 0, 0, 0, 0}, std::vector<uint8_t>(1500, 0xff)};
  for (auto& j : junk) s.send_to(asio::buffer(j), to);
  ioc.run_for(50ms);
  // B still carries A's traffic.
  aTun->Send("10.0.0.2", "10.0.0.1", "after");
  ASSERT_TRUE(Until([&] { return bTun->received.size() == 2; }));
}

TEST_F(Pair, SendFailuresAreLoggedOnce) {
  Start();
  Handshake();
  // Port 0: the kernel refuses every send, nothing leaves the machine.
  ASSERT_FALSE(b->IpcSet("public_key=" + Hex(PublicKey(aKey)) + "\nendpoint=127.0.0.1:0\n"));
  for (int i = 0; i < 5; i++) bTun->Send("10.0.0.1", "10.0.0.2", "x");
  ASSERT_TRUE(Until([&] { return !bLog.empty(); }));
  ioc.run_for(50ms);
  EXPECT_EQ(bLog.size(), 1u);
  EXPECT_NE(bLog[0].find("failed to send to peer 127.0.0.1:0"), std::string::npos) << bLog[0];
}

}  // namespace
