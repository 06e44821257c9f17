// The stack against the Linux kernel's own TCP/IP: a namespace with a TUN
// device whose other end is a stack, and ordinary servers behind it.
#include <gtest/gtest.h>

#include "netns.h"
#include "netpipe.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kPeer = std::string(QS_TEST_SUPPORT_DIR) + "/tcp_peer.py";

class Kernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::NetNs::Available()) GTEST_SKIP() << "needs root, /dev/net/tun and iproute2";
  }
};

// Dials until the server in the namespace answers (it may still be starting).
asio::awaitable<base::Result<base::StreamPtr>> DialWhenUp(netstack::Stack& s, std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  base::Result<base::StreamPtr> r = base::Error::New("not tried");
  for (int i = 0; i < 50; i++) {
    r = co_await s.Dial(base::Context::Background(ex).WithTimeout(1s), "tcp", addr);
    if (r) co_return r;
    co_await base::Sleep(50ms);
  }
  co_return r;
}

asio::awaitable<std::string> ReadToEnd(base::Stream& s) {
  std::string out;
  std::vector<char> buf(65536);
  while (true) {
    auto [ec, n] = co_await s.ReadSome(asio::buffer(buf));
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

TEST_F(Kernel, TalksToOrdinaryServersInANamespace) {
  testutil::NetNs ns;
  testutil::Run([&ns](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto tun = std::make_shared<testutil::TunDevice>(ex, ns, "qst" + std::to_string(getpid() % 100000), "10.99.0.1/24");
    CO_ASSERT(tun->ok());
    // Servers start once their address exists.
    ns.Start({"python3", kPeer, "echo", "10.99.0.1", "7"});
    ns.Start({"python3", kPeer, "source", "10.99.0.1", "8", std::to_string(3 << 20)});
    ns.Start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
              "--listen-address=10.99.0.1", "--address=/web.test/10.99.0.1",
              // Other names under .test do not exist (without it, a server
              // with no upstream refuses them instead).
              "--local=/test/", "--pid-file", "--user=root",
              "--log-facility=/dev/null"});
    auto stack = *netstack::Stack::Create(ex, {"10.99.0.2", {"10.99.0.1"}, 1420});
    testutil::Connect(ex, stack, tun);

    // Echo both ways, with a half-close at the end.
    auto echo = co_await DialWhenUp(*stack, "10.99.0.1:7");
    CO_ASSERT(echo.ok());
    auto data = testutil::RandomBytes(2 << 20, 7);
    EXPECT_TRUE(co_await testutil::EchoRoundTrip(**echo, data) == data);
    (*echo)->CloseWrite();
    EXPECT_EQ(co_await ReadToEnd(**echo), "");

    // A download that ends with the server's close; the name is resolved by
    // the namespace's DNS server through the stack.
    auto src = co_await DialWhenUp(*stack, "web.test:8");
    CO_ASSERT(src.ok());
    auto got = co_await ReadToEnd(**src);
    EXPECT_EQ(got.size(), size_t(3 << 20));
    EXPECT_EQ(got, std::string(3 << 20, '\0'));

    auto ctx = base::Context::Background(ex).WithTimeout(5s);
    auto refused = co_await stack->Dial(ctx, "tcp", "10.99.0.1:9");
    CO_ASSERT(!refused.ok());
    EXPECT_EQ(refused.error().Message(), "dial tcp 10.99.0.1:9: connect: connection refused");
    EXPECT_FALSE(refused.error().IsTimeout());
    auto unrouted = co_await stack->Dial(base::Context::Background(ex).WithTimeout(500ms), "tcp", "10.98.0.5:80");
    CO_ASSERT(!unrouted.ok());
    EXPECT_TRUE(unrouted.error().IsTimeout());
    auto unknown = co_await stack->Dial(ctx, "tcp", "missing.test:80");
    CO_ASSERT(!unknown.ok());
    EXPECT_EQ(unknown.error().Message(), "dial tcp missing.test:80: lookup missing.test: no such host");

    stack->Close();
    tun->Close();
  });
}

// Each connection closed by us waits in TIME_WAIT for a minute. More
// connections a minute than there are ephemeral ports, to one server: the
// stack reuses a 5-tuple that has waited long enough, as a kernel does.
TEST_F(Kernel, MoreConnectionsAMinuteThanThereAreEphemeralPorts) {
  testutil::NetNs ns;
  testutil::Run(
      [&ns](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto tun = std::make_shared<testutil::TunDevice>(ex, ns, "qst" + std::to_string(getpid() % 100000),
                                                         "10.99.0.1/24");
        CO_ASSERT(tun->ok());
        ns.Start({"python3", kPeer, "sink", "10.99.0.1", "9"});
        auto stack = *netstack::Stack::Create(ex, {"10.99.0.2", {}, 1420});
        testutil::Connect(ex, stack, tun);
        // Half-closed by us, then by the server: TIME_WAIT, while this end is
        // still held. Its 5-tuple comes round again below and is reused.
        auto first = co_await DialWhenUp(*stack, "10.99.0.1:9");
        CO_ASSERT(first.ok());
        (*first)->CloseWrite();
        EXPECT_EQ(co_await ReadToEnd(**first), "0");
        int ok = 0;
        std::string firstError;
        for (int i = 0; i < 0x4000 + 1000; i++) {
          auto c = co_await stack->Dial(base::Context::Background(ex).WithTimeout(5s), "tcp", "10.99.0.1:9");
          if (!c) {
            if (firstError.empty()) firstError = std::to_string(i) + ": " + c.error().Message();
            continue;
          }
          (*c)->CloseWrite();
          ok += (co_await ReadToEnd(**c)).starts_with("0");
          (*c)->Close();
        }
        EXPECT_EQ(ok, 0x4000 + 1000) << firstError;
        (*first)->Close();  // its pcb long gone: lwIP's, not this end's
      },
      180s);
}

// Linux reports losses with SACK blocks; through a lossy, reordering path
// with a slow link and a shallow queue in front of it, every hole is sent
// again and the data comes back whole, both ways.
TEST_F(Kernel, DataCrossesALossyBottleneckWhole) {
  testutil::NetNs ns;
  testutil::Run([&ns](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto tun = std::make_shared<testutil::TunDevice>(ex, ns, "qst" + std::to_string(getpid() % 100000), "10.99.0.1/24");
    CO_ASSERT(tun->ok());
    ns.Start({"python3", kPeer, "echo", "10.99.0.1", "7"});
    auto stack = *netstack::Stack::Create(ex, {"10.99.0.2", {}, 1420});
    testutil::Wire wire{5ms, 0.02, 0.02};
    wire.rate = 4e6;
    wire.queue = 24 * 1500;
    wire.dropped = std::make_shared<uint64_t>(0);
    testutil::Connect(ex, stack, tun, wire);
    auto echo = co_await DialWhenUp(*stack, "10.99.0.1:7");
    CO_ASSERT(echo.ok());
    auto data = testutil::RandomBytes(1 << 20, 11);
    EXPECT_TRUE(co_await testutil::EchoRoundTrip(**echo, data) == data);
    (*echo)->Close();
    stack->Close();
    tun->Close();
  });
}

}  // namespace
