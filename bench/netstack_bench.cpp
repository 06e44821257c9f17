// One TCP connection through the userspace stack to the kernel in a
// namespace, beside the kernel's own TCP over a veth pair in the same run;
// then with 50 ms of round trip and 1% loss added in the bridge, and behind
// a 12.5 MB/s bottleneck with a queue of 64 packets; then the
// resident memory of 1,000 idle connections through one stack.
//
//   netstack_bench        (needs root: it creates a namespace)
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "benchutil.h"
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "netns.h"
#include "netpipe.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPeer = std::string(QS_TEST_SUPPORT_DIR) + "/tcp_peer.py";

double Mbs(size_t bytes, Clock::duration d) { return bytes / std::chrono::duration<double>(d).count() / 1e6; }

// Kernel TCP, blocking, in the calling thread.
double KernelDownload(const std::string& ip, size_t bytes) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address(ip), 8});
  std::vector<char> buf(1 << 20);
  auto t0 = Clock::now();
  size_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buf), ec);
  if (got != bytes) std::fprintf(stderr, "kernel download short: %zu\n", got);
  return Mbs(got, Clock::now() - t0);
}

double KernelUpload(const std::string& ip, size_t bytes) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address(ip), 9});
  std::vector<char> buf(1 << 20);
  auto t0 = Clock::now();
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, buf.size());
    asio::write(s, asio::buffer(buf.data(), n));
    left -= n;
  }
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  boost::system::error_code ec;
  char ack[32];
  s.read_some(asio::buffer(ack), ec);
  return Mbs(bytes, Clock::now() - t0);
}

asio::awaitable<double> StackDownload(netstack::Stack& st, size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await st.Dial(base::Context::Background(ex).WithTimeout(10s), "tcp", "10.99.0.1:8");
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
    co_return 0;
  }
  std::vector<char> buf(1 << 16);
  auto t0 = Clock::now();
  size_t got = 0;
  while (true) {
    auto [ec, n] = co_await (*c)->ReadSome(asio::buffer(buf));
    got += n;
    if (ec) break;
  }
  if (got != bytes) std::fprintf(stderr, "stack download short: %zu\n", got);
  auto d = Clock::now() - t0;
  (*c)->Close();
  co_return Mbs(got, d);
}

asio::awaitable<double> StackUpload(netstack::Stack& st, size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await st.Dial(base::Context::Background(ex).WithTimeout(10s), "tcp", "10.99.0.1:9");
  if (!c) co_return 0;
  std::vector<char> buf(1 << 16);
  auto t0 = Clock::now();
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, buf.size());
    if (co_await (*c)->WriteAll(asio::buffer(buf.data(), n))) break;
    left -= n;
  }
  (*c)->CloseWrite();
  char ack[32];
  co_await (*c)->ReadSome(asio::buffer(ack));
  auto d = Clock::now() - t0;
  (*c)->Close();
  co_return Mbs(bytes, d);
}

}  // namespace

int main(int argc, char** argv) {
  // --lossy: only the row with loss, for working on loss recovery.
  const bool lossyOnly = argc > 1 && std::string(argv[1]) == "--lossy";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testutil::NetNs::Available()) {
    std::printf("netstack benchmark: needs root, /dev/net/tun and iproute2\n");
    return 0;
  }
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  testutil::NetNs ns;
  const std::string id = std::to_string(getpid() % 100000);
  const std::string va = "qsva" + id, vb = "qsvb" + id;
  testutil::Sh("ip link add " + va + " type veth peer name " + vb);
  testutil::Sh("ip link set " + vb + " netns " + ns.name());
  testutil::Sh("ip addr add 10.97.0.2/24 dev " + va + " && ip link set " + va + " up");
  ns.Sh("ip addr add 10.97.0.1/24 dev " + vb + " && ip link set " + vb + " up");

  asio::io_context ioc(1);
  auto tun = std::make_shared<testutil::TunDevice>(ioc.get_executor(), ns, "qsbt" + id, "10.99.0.1/24");
  const size_t big = 512u << 20, mid = 64u << 20, small = 16u << 20;
  auto pidSrc = ns.Start({"python3", kPeer, "source", "0.0.0.0", "8", std::to_string(big)});
  ns.Start({"python3", kPeer, "sink", "0.0.0.0", "9"});
  ns.Start({"python3", kPeer, "hold", "0.0.0.0", "10"});
  for (int port : {8, 9, 10})
    if (!ns.WaitListening(port)) std::fprintf(stderr, "helper server on port %d did not start\n", port);

  // Memory of idle connections through one stack.
  if (!lossyOnly) {
    auto stack = *netstack::Stack::Create(ioc.get_executor(), {"10.99.0.2", {}, 1420});
    testutil::Connect(ioc.get_executor(), stack, tun);
    long before = 0, after = 0;
    int n = 1000, opened = 0;
    base::Spawn(ioc.get_executor(), [](std::shared_ptr<netstack::Stack> st, int n, int& opened, long& before,
                                       long& after) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      co_await base::Sleep(200ms);
      before = bench::RssKiB();
      std::vector<base::StreamPtr> conns;
      for (int i = 0; i < n; i++) {
        auto c = co_await st->Dial(base::Context::Background(ex).WithTimeout(10s), "tcp", "10.99.0.1:10");
        if (c) conns.push_back(*c), opened++;
      }
      co_await base::Sleep(500ms);
      after = bench::RssKiB();
      for (auto& c : conns) c->Close();
      st->Close();
    }(stack, n, opened, before, after));
    ioc.restart();
    ioc.run_for(120s);
    std::printf("idle connections through one stack: %d, resident memory %ld KiB -> %ld KiB (%.1f KiB each)\n",
                opened, before, after, opened ? double(after - before) / opened : 0.0);
  }
  std::printf("netstack benchmark: one TCP connection, MB/s = 1e6 bytes/s\n");
  std::printf("%-34s %12s %12s\n", "path", "download", "upload");
  std::shared_ptr<uint64_t> kernelDropped;
  auto runStack = [&](testutil::Wire wire, size_t bytes, bool restartSource) {
    if (restartSource) {
      ns.Stop(pidSrc);
      pidSrc = ns.Start({"python3", kPeer, "source", "0.0.0.0", "8", std::to_string(bytes)});
      if (!ns.WaitListening(8)) std::fprintf(stderr, "helper server on port 8 did not start\n");
    }
    std::pair<double, double> out;
    auto stack = *netstack::Stack::Create(ioc.get_executor(), {"10.99.0.2", {}, 1420});
    // Each direction counts its own drops: the stack's packets, the kernel's.
    testutil::Wire back = wire;
    if (wire.dropped) back.dropped = std::make_shared<uint64_t>(0);
    base::Spawn(ioc.get_executor(), testutil::Carry(stack, tun, wire));
    base::Spawn(ioc.get_executor(), testutil::Carry(tun, stack, back));
    kernelDropped = back.dropped;
    base::Spawn(ioc.get_executor(), [](std::shared_ptr<netstack::Stack> st, size_t bytes,
                                       std::pair<double, double>& out) -> asio::awaitable<void> {
      out.first = co_await StackDownload(*st, bytes);
      out.second = co_await StackUpload(*st, bytes);
      st->Close();
    }(stack, bytes, out));
    ioc.restart();
    ioc.run_for(180s);
    return out;
  };
  if (lossyOnly) {
    auto [ld, lu] = runStack({25ms, 0.01}, small, true);
    std::printf("%-34s %12.1f %12.1f\n", "stack, 50 ms round trip, 1% loss", ld, lu);
    tun->Close();
    testutil::Sh("ip link del " + va + " 2>/dev/null");
    return 0;
  }
  double kd = KernelDownload("10.97.0.1", big), ku = KernelUpload("10.97.0.1", big);
  std::printf("%-34s %12.0f %12.0f\n", "kernel TCP over veth", kd, ku);

  auto [sd, su] = runStack({}, big, false);
  std::printf("%-34s %12.0f %12.0f\n", "userspace stack over TUN", sd, su);
  std::printf("%-34s %12.2f %12.2f\n", "ratio stack / kernel", sd / kd, su / ku);
  auto [dd, du] = runStack({25ms}, mid, true);
  std::printf("%-34s %12.1f %12.1f\n", "stack, 50 ms round trip", dd, du);
  auto [ld, lu] = runStack({25ms, 0.01}, small, true);
  std::printf("%-34s %12.1f %12.1f\n", "stack, 50 ms round trip, 1% loss", ld, lu);
  // A shallow queue in front of a slower link, as at a home uplink: a sender
  // that bursts loses packets there, one that paces does not.
  testutil::Wire narrow{25ms};
  narrow.rate = 12.5e6;
  narrow.queue = 64 * 1500;
  narrow.dropped = std::make_shared<uint64_t>(0);
  auto [bd, bu] = runStack(narrow, mid, true);
  std::printf("%-34s %12.1f %12.1f   (dropped at the queue: %llu of the kernel's packets, %llu of ours)\n",
              "stack, 50 ms, 12.5 MB/s, 64-packet queue", bd, bu, (unsigned long long)*kernelDropped,
              (unsigned long long)*narrow.dropped);

  tun->Close();
  testutil::Sh("ip link del " + va + " 2>/dev/null");
  return 0;
}
