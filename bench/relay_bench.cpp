// Throughput of one SOCKS5 relay on loopback beside a direct loopback TCP
// copy, and the resident memory of 1,000 idle relayed connections.
//
//   relay_bench [MiB per transfer, default 2048]
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "benchutil.h"
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/net.h"
#include "socks5/server.h"

namespace asio = boost::asio;
using base::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A server that, per connection, either swallows everything (upload) or
// sends `bytes` and closes (download). Runs in its own thread.
struct Peer {
  asio::io_context ioc;
  tcp::acceptor acc{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread th;
  std::atomic<bool> download{false};
  size_t bytes = 0;
  std::vector<tcp::socket> held;
  bool hold = false;
  std::atomic<bool> stopping{false};

  void Start() {
    th = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        tcp::socket s(ioc);
        acc.accept(s, ec);
        if (ec || stopping) return;
        if (hold) {
          held.push_back(std::move(s));
          continue;
        }
        std::vector<char> buf(256 * 1024);
        if (download) {
          size_t left = bytes;
          while (left > 0) {
            size_t n = std::min(left, buf.size());
            asio::write(s, asio::buffer(buf.data(), n), ec);
            if (ec) break;
            left -= n;
          }
          s.shutdown(tcp::socket::shutdown_send, ec);
          s.read_some(asio::buffer(buf), ec);
        } else {
          while (true) {
            s.read_some(asio::buffer(buf), ec);
            if (ec) break;
          }
        }
      }
    });
  }
  void Stop() {
    stopping = true;
    asio::io_context tmp;
    tcp::socket wake(tmp);
    boost::system::error_code ec;
    wake.connect(acc.local_endpoint(), ec);  // unblocks the accept
    th.join();
  }
  std::string Addr() const { return base::EndpointText(acc.local_endpoint()); }
};

// A blocking SOCKS5 CONNECT through `proxy`; returns the connected socket.
tcp::socket SocksDial(asio::io_context& ioc, tcp::endpoint proxy) {
  tcp::socket s(ioc);
  s.connect(proxy);
  unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 1};
  asio::write(s, asio::buffer(req));
  unsigned char rep[12];
  asio::read(s, asio::buffer(rep, 12));
  if (rep[1] != 0 || rep[3] != 0) throw std::runtime_error("socks5 refused");
  return s;
}

double Transfer(tcp::socket& s, bool download, size_t bytes) {
  std::vector<char> buf(256 * 1024);
  auto t0 = Clock::now();
  boost::system::error_code ec;
  if (download) {
    size_t got = 0;
    while (true) {
      got += s.read_some(asio::buffer(buf), ec);
      if (ec) break;
    }
    if (got != bytes) std::fprintf(stderr, "short download: %zu of %zu\n", got, bytes);
  } else {
    size_t left = bytes;
    while (left > 0) {
      size_t n = std::min(left, buf.size());
      asio::write(s, asio::buffer(buf.data(), n));
      left -= n;
    }
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.read_some(asio::buffer(buf), ec);  // waits for the peer's close
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(bytes) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 2048;
  size_t bytes = mib << 20;

  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // The relay runs on its own loop thread, as in the engine.
  asio::io_context relayLoop(1);
  Peer peer;
  peer.bytes = bytes;
  peer.Start();
  std::string target = peer.Addr();
  socks5::Dialer direct = [target](base::Context ctx, std::string, std::string) {
    return base::DialTcp(ctx, target);
  };
  auto srv = *socks5::Server::Listen(relayLoop.get_executor(), "127.0.0.1:0", "", "", direct);
  auto work = asio::make_work_guard(relayLoop);
  std::thread loop([&] { relayLoop.run(); });

  asio::io_context client;
  tcp::endpoint peerEp = *tcp::resolver(client).resolve("127.0.0.1", target.substr(target.rfind(':') + 1)).begin();

  std::printf("relay benchmark: %zu MiB per transfer, loopback, 1 connection\n", mib);
  std::printf("%-10s %14s %14s %8s\n", "direction", "direct MB/s", "socks5 MB/s", "ratio");
  for (bool download : {true, false}) {
    peer.download = download;
    tcp::socket d(client);
    d.connect(peerEp);
    double direct_mbs = Transfer(d, download, bytes);
    d.close();
    tcp::socket r = SocksDial(client, srv->Addr());
    double relay_mbs = Transfer(r, download, bytes);
    r.close();
    std::printf("%-10s %14.0f %14.0f %8.2f\n", download ? "download" : "upload", direct_mbs, relay_mbs,
                relay_mbs / direct_mbs);
  }

  // Memory of idle relayed connections.
  peer.hold = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = bench::RssKiB();
  std::vector<tcp::socket> idle;
  const int n = 1000;
  for (int i = 0; i < n; i++) idle.push_back(SocksDial(client, srv->Addr()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = bench::RssKiB();
  std::printf("idle relayed connections: %d, resident memory %ld KiB -> %ld KiB (%.1f KiB per connection)\n", n,
              before, after, static_cast<double>(after - before) / n);
  for (auto& s : idle) s.close();

  asio::post(relayLoop, [&] { srv->Close(); });
  work.reset();
  peer.Stop();
  relayLoop.stop();
  loop.join();
  return 0;
}
