// Our handshake and transport messages against wireguard-go (Debian's) in a
// namespace: a ping travels inside the tunnel and its answer comes back.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>

#include <boost/asio/ip/udp.hpp>

#include "netns.h"
#include "testutil.h"
#include "netpipe.h"
#include "wgserver.h"
#include "wireguard/device.h"
#include "wireguard/noise.h"

namespace {

using testutil::Base64;
using testutil::WgGoServer;

namespace asio = boost::asio;
using namespace wireguard;
using namespace std::chrono_literals;
using asio::ip::udp;


// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and returns the
// complement. The checksum field inside the data must still be zero when this runs. For words
// 0xFFFF and 0x0002 the sum 0x10001 folds to 0x0002, giving 0xFFFD.
uint16_t Checksum(const uint8_t* d, size_t n) {
  uint32_t acc = 0;
  for (size_t i = 0; i + 1 < n; i += 2) acc += (d[i] << 8) | d[i + 1];
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1) acc += d[n - 1] << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

// An ICMP echo request from 10.0.0.2 to 10.0.0.1.
std::vector<uint8_t> Ping(uint16_t seq) {
  // 20 bytes of IPv4 header, 8 of ICMP header and 16 of payload. Fields not set below stay zero,
  // among them the ICMP identifier and the high byte of the total length, as 44 fits in one byte.
  std::vector<uint8_t> p(20 + 8 + 16, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  p[12] = 10, p[15] = 2;
  p[16] = 10, p[19] = 1;
  uint16_t c = Checksum(p.data(), 20);
  p[10] = c >> 8, p[11] = c & 0xFF;
  uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;
  icmp[6] = seq >> 8, icmp[7] = seq & 0xFF;
  for (int i = 0; i < 16; i++) icmp[8 + i] = static_cast<uint8_t>(i);
  // Covers the ICMP header and payload (8 + 16 bytes), so it has to come after the payload is
  // filled in.
  c = Checksum(icmp, 24);
  icmp[2] = c >> 8, icmp[3] = c & 0xFF;
  return p;
}

class WireGuardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shell command returns nonzero if either tool is absent. Skipping in SetUp keeps the test
    // body from running.
    if (!testutil::NetNs::Available() || testutil::Sh("command -v wireguard-go >/dev/null && command -v wg >/dev/null"))
      GTEST_SKIP() << "needs root, wireguard-go and wireguard-tools";
  }
};


// Plays the initiator by hand with the noise functions and a plain UDP socket, without a Device,
// so a failure here points at the message formats rather than at timers or queues.
TEST_F(WireGuardGo, HandshakeAndPingThroughTheTunnel) {
  Identity self = Identity::From(GeneratePrivateKey());
  WgGoServer srv(self.publicKey);
  ASSERT_TRUE(srv.ok);
  Key serverPub = srv.pub;
  testutil::Run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    udp::socket sock(ex, udp::endpoint(asio::ip::make_address("10.96.0.2"), 0));
    udp::endpoint server(asio::ip::make_address("10.96.0.1"), 51820);
    PeerKeys peer = PeerKeys::From(serverPub, Key{});
    std::array<uint8_t, 2048> buf;
    // Waits for one datagram or the time limit, whichever comes first, and leaves the data in the
    // shared buf, which the next call overwrites. A timeout and a receive error both return 0, so
    // callers need only check the size.
    auto recv = [&](std::chrono::milliseconds limit) -> asio::awaitable<size_t> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(ex, limit);
      udp::endpoint from;
      auto r = co_await (sock.async_receive_from(asio::buffer(buf), from, base::use_nothrow) ||
                         t.async_wait(base::use_nothrow));
      if (r.index() != 0) co_return 0;
      auto [ec, n] = std::get<0>(r);
      co_return ec ? 0 : n;
    };

    std::optional<TransportKeys> keys;
    // At most 20 tries of 500 ms, about 10 s. Each try uses its own index and handshake state,
    // since ConsumeResponse needs the state that CreateInitiation filled for the same message.
    for (int attempt = 0; attempt < 20 && !keys; attempt++) {
      InitiatorState st;
      auto init = *CreateInitiation(self, peer, 0x01020304 + attempt, Tai64nNow(), st);
      co_await sock.async_send_to(asio::buffer(init), server, base::use_nothrow);
      size_t n = co_await recv(500ms);
      if (n == kResponseSize) {
        EXPECT_TRUE(CheckMac1(self.mac1Key, Bytes(buf.data(), n)));
        keys = ConsumeResponse(self, peer, st, Bytes(buf.data(), n));
        EXPECT_TRUE(keys.has_value());
      }
    }
    CO_ASSERT(keys.has_value());

    // A ping inside the tunnel, padded to 16 bytes as the protocol wants.
    auto ping = Ping(1);
    // Rounds up to a multiple of 16: 44 becomes (44 + 15) / 16 * 16 = 48.
    ping.resize((ping.size() + 15) / 16 * 16, 0);
    std::vector<uint8_t> msg(kTransportHeader + ping.size() + 16);
    msg[0] = kTypeTransport;
    // The index the peer chose for this session, by which it finds the keys.
    StoreLE32(&msg[4], keys->remoteIndex);
    // The counter in the header must equal the one given to Seal, because the receiver builds its
    // nonce from the header. This is the first message under these keys, hence 0.
    StoreLE64(&msg[8], 0);
    Seal(keys->send, 0, ping, Bytes(), &msg[16]);
    co_await sock.async_send_to(asio::buffer(msg), server, base::use_nothrow);

    bool answered = false;
    for (int i = 0; i < 10 && !answered; i++) {
      size_t n = co_await recv(1s);
      if (n < kTransportHeader + 16 || buf[0] != kTypeTransport) continue;  // keepalives and such
      EXPECT_EQ(LoadLE32(&buf[4]), keys->localIndex);
      uint64_t counter = LoadLE64(&buf[8]);
      // What is left after the 16-byte header and the 16-byte tag: a 32-byte keepalive gives an
      // empty buffer.
      std::vector<uint8_t> plain(n - kTransportHeader - 16);
      // The counter is read from the message, not assumed to be 0, as other messages may have come
      // before the reply.
      CO_ASSERT(Open(keys->recv, counter, Bytes(&buf[16], n - 16), Bytes(), plain.data()));
      if (plain.size() < 28) continue;  // a keepalive carries nothing
      EXPECT_EQ(plain[9], 1);        // ICMP
      EXPECT_EQ(plain[12], 10);      // from 10.0.0.1
      EXPECT_EQ(plain[15], 1);
      EXPECT_EQ(plain[20], 0);       // echo reply
      // The sequence number given to Ping, so the reply belongs to this request.
      EXPECT_EQ((plain[26] << 8) | plain[27], 1);
      answered = true;
    }
    EXPECT_TRUE(answered);
  }, std::chrono::seconds(60));
}

std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : k) out += d[c >> 4], out += d[c & 15];
  return out;
}

// Reads the number after the first "key=" in the text, or returns -1 if there is none. With
// several peers it sees the first one's value. stol stops at the line end, so
// "rx_bytes=42\ntx_bytes=7" gives 42 for rx_bytes.
long GetValue(const std::string& text, const std::string& key) {
  auto at = text.find(key + "=");
  return at == std::string::npos ? -1 : std::stol(text.substr(at + key.size() + 1));
}

TEST_F(WireGuardGo, OurDeviceCarriesTcpThroughTheTunnel) {
  Key clientPriv = GeneratePrivateKey();
  WgGoServer srv(PublicKey(clientPriv));
  ASSERT_TRUE(srv.ok);
  // The echo server listens on the tunnel address inside the namespace, so reaching it takes a
  // working tunnel.
  srv.ns.Start({"python3", std::string(QS_TEST_SUPPORT_DIR) + "/tcp_peer.py", "echo", "10.0.0.1", "7"});
  testutil::Run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto stack = *netstack::Stack::Create(ex, {"10.0.0.2", {}, 1420});
    std::vector<std::string> errors;
    auto dev = Device::Create(ex, stack, [&](const std::string& m) { errors.push_back(m); });
    auto err = dev->IpcSet("private_key=" + Hex(clientPriv) + "\nreplace_peers=true\npublic_key=" + Hex(srv.pub) +
                           "\nendpoint=10.96.0.1:51820\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/24\n");
    CO_ASSERT(!err);
    CO_ASSERT(!dev->Up());
    EXPECT_EQ(GetValue(dev->IpcGet(), "last_handshake_time_sec"), 0);
    // Starts out as an error so that the loop below makes its first try.
    base::Result<base::StreamPtr> c = base::Error::New("not tried");
    for (int i = 0; i < 40 && !c; i++) {  // the echo server may still be starting
      // The dial's first packet is also what starts the handshake. Forty tries of 1 s plus 100 ms
      // pauses take at most about 44 s, within the test's 60 s limit.
      c = co_await stack->Dial(base::Context::Background(ex).WithTimeout(1s), "tcp", "10.0.0.1:7");
      if (!c) co_await base::Sleep(100ms);
    }
    CO_ASSERT(c.ok());
    auto data = testutil::RandomBytes(2 << 20, 9);
    EXPECT_TRUE(co_await testutil::EchoRoundTrip(**c, data) == data);
    auto get = dev->IpcGet();
    // A value this large shows that the field counts from the Unix epoch, not from a steady
    // clock's start.
    EXPECT_GT(GetValue(get, "last_handshake_time_sec"), 1600000000);
    // The 2 MiB travel once each way, and the packet headers come on top, so both counters must
    // exceed the payload.
    EXPECT_GT(GetValue(get, "rx_bytes"), 2 << 20);
    EXPECT_GT(GetValue(get, "tx_bytes"), 2 << 20);
    EXPECT_NE(get.find("endpoint=10.96.0.1:51820\n"), std::string::npos);
    // Closing the device also closes the stack it was given, as the check on the stack below
    // expects.
    dev->Close();
    EXPECT_TRUE(dev->Done()->Fired());
    EXPECT_TRUE(stack->Closed());
  }, std::chrono::seconds(60));
}

// Forwards datagrams between the device and the server, dropping a share
// of them each way, as a lossy link would.
struct LossyRelay {
  // The device talks to front, and back talks to the server.
  udp::socket front, back;
  // client is learned from the latest datagram on front. Port 0 means that none has come yet, and
  // datagrams from the server are dropped until then.
  udp::endpoint server, client;
  double loss = 0;
  // The fixed seed gives the same sequence of draws on each run.
  std::mt19937 gen{7};
  LossyRelay(asio::any_io_executor ex, udp::endpoint srv)
      : front(ex, udp::endpoint(asio::ip::make_address("10.96.0.2"), 0)),
        back(ex, udp::endpoint(asio::ip::make_address("10.96.0.2"), 0)), server(srv) {}
  // Draws lie in [0, 1), so a loss of 0 drops nothing and 0.10 drops about one datagram in ten.
  bool Drop() { return std::uniform_real_distribution<double>(0, 1)(gen) < loss; }
  // Carries one direction, so two of these must run at once. Each has its own buffer, and they
  // share the client address and the generator.
  asio::awaitable<void> Run(bool fromClient) {
    std::vector<uint8_t> buf(65536);
    while (true) {
      udp::endpoint from;
      auto& in = fromClient ? front : back;
      auto [ec, n] = co_await in.async_receive_from(asio::buffer(buf), from, base::use_nothrow);
      // Close ends the loop: a pending receive is aborted, and one started afterwards finds a bad
      // descriptor. Other errors cost just that datagram.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      if (ec || Drop()) continue;
      if (fromClient) {
        client = from;
        co_await back.async_send_to(asio::buffer(buf.data(), n), server, base::use_nothrow);
      } else if (client.port() != 0) {
        co_await front.async_send_to(asio::buffer(buf.data(), n), client, base::use_nothrow);
      }
    }
  }
  void Close() {
    boost::system::error_code ec;
    front.close(ec);
    back.close(ec);
  }
};

// Both parts are needed, as two handshakes can fall within the same second.
std::pair<long, long> HandshakeTime(Device& d) {
  auto g = d.IpcGet();
  return {GetValue(g, "last_handshake_time_sec"), GetValue(g, "last_handshake_time_nsec")};
}

TEST_F(WireGuardGo, HandshakesThroughLossRekeysAndSurvivesARestart) {
  Key clientPriv = GeneratePrivateKey();
  WgGoServer srv(PublicKey(clientPriv));
  ASSERT_TRUE(srv.ok);
  srv.ns.Start({"python3", std::string(QS_TEST_SUPPORT_DIR) + "/tcp_peer.py", "echo", "10.0.0.1", "7"});
  testutil::Run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    LossyRelay relay(ex, udp::endpoint(asio::ip::make_address("10.96.0.1"), 51820));
    relay.loss = 0.10;
    base::Spawn(ex, relay.Run(true));
    base::Spawn(ex, relay.Run(false));
    Timing t;  // shortened so the test sees rekeying and recovery in seconds
    t.rekeyTimeout = 300ms;
    t.rekeyAfterTime = 1500ms;
    t.keepaliveTimeout = 300ms;
    auto stack = *netstack::Stack::Create(ex, {"10.0.0.2", {}, 1420});
    auto dev = Device::Create(ex, stack, nullptr, t);
    // The endpoint is the relay's front socket, not the server, so the device's datagrams pass
    // through the loss.
    CO_ASSERT(!dev->IpcSet("private_key=" + Hex(clientPriv) + "\npublic_key=" + Hex(srv.pub) + "\nendpoint=10.96.0.2:" +
                           std::to_string(relay.front.local_endpoint().port()) + "\nallowed_ip=10.0.0.0/24\n"));
    CO_ASSERT(!dev->Up());
    auto dial = [&]() -> asio::awaitable<base::Result<base::StreamPtr>> {
      base::Result<base::StreamPtr> c = base::Error::New("not tried");
      for (int i = 0; i < 60 && !c; i++) {
        c = co_await stack->Dial(base::Context::Background(ex).WithTimeout(1s), "tcp", "10.0.0.1:7");
        if (!c) co_await base::Sleep(100ms);
      }
      co_return c;
    };

    // 10% loss each way: the handshake still completes and data flows.
    auto c = co_await dial();
    CO_ASSERT(c.ok());
    auto data = testutil::RandomBytes(256 << 10, 5);
    EXPECT_TRUE(co_await testutil::EchoRoundTrip(**c, data) == data);
    relay.loss = 0;

    // Traffic past the rekey time brings a new handshake without a break.
    auto first = HandshakeTime(*dev);
    EXPECT_GT(first.first, 0);
    // Fifteen rounds with 200 ms pauses last at least 3 s, twice the shortened rekeyAfterTime. The
    // ticks matter because sending data under an aged session is what starts its renewal.
    for (int i = 0; i < 15; i++) {
      EXPECT_EQ(co_await testutil::EchoRoundTrip(**c, "tick"), "tick");
      co_await base::Sleep(200ms);
    }
    auto second = HandshakeTime(*dev);
    EXPECT_NE(second, first);

    // The server restarts and forgets every session: a new handshake follows.
    srv.Stop();
    srv.Start();
    CO_ASSERT(srv.ok);
    // Opens a second connection, whose packets make the device find out that the old session is
    // dead.
    auto again = co_await dial();
    CO_ASSERT(again.ok());
    EXPECT_EQ(co_await testutil::EchoRoundTrip(**again, "after restart"), "after restart");
    EXPECT_NE(HandshakeTime(*dev), second);

    // The server goes away: no handshake completes any more.
    srv.Stop();
    auto before = HandshakeTime(*dev);
    // Gives the device something to send, so that it has reason to try a handshake that nobody
    // answers.
    co_await (*again)->WriteAll(asio::buffer(std::string("lost")));
    // Five times the shortened rekeyTimeout, so the unchanged time below is not merely a matter of
    // checking too soon.
    co_await base::Sleep(1500ms);
    EXPECT_EQ(HandshakeTime(*dev), before);
    dev->Close();
    relay.Close();
  }, std::chrono::seconds(90));
}

}  // namespace
