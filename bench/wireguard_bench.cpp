// One TCP download and upload through our WireGuard device and userspace
// stack to a server behind wireguard-go in a namespace, beside a
// wireguard-go client (kernel TCP) in a second namespace on the same path,
// with CPU seconds per GiB for each.
//
//   wireguard_bench [MiB, default 512]     (needs root, wireguard-go, wg)
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <boost/asio/io_context.hpp>

#include "netns.h"
#include "netpipe.h"
#include "wireguard/device.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace wireguard;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPeer = std::string(QS_TEST_SUPPORT_DIR) + "/tcp_peer.py";

std::string B64(const Key& k) {
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, k.data(), 32);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string Hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) s += d[c >> 4], s += d[c & 15];
  return s;
}

double SelfCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of a process (user + system) from /proc.
double ProcCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / sysconf(_SC_CLK_TCK);
}

bool WgUp(const testutil::NetNs& ns, pid_t pid, const std::string& ifname, const Key& priv, const std::string& rest,
          const std::string& cidr) {
  if (!testutil::WaitForWireGuardGo(ifname, pid)) {
    std::fprintf(stderr, "wireguard-go did not start as %s\n", ifname.c_str());
    return false;
  }
  const std::string keyFile = "/tmp/" + ns.name() + ifname + ".key";
  std::ofstream(keyFile) << B64(priv) << "\n";
  const bool set = ns.Sh("wg set " + ifname + " private-key " + keyFile + " " + rest) == 0;
  std::remove(keyFile.c_str());
  return set && ns.Sh("ip addr add " + cidr + " dev " + ifname + " && ip link set " + ifname + " up") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testutil::NetNs::Available() || testutil::Sh("command -v wireguard-go >/dev/null && command -v wg >/dev/null")) {
    std::printf("wireguard benchmark: needs root, wireguard-go and wireguard-tools\n");
    return 0;
  }
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  const size_t bytes = mib << 20;
  testutil::NetNs server, client;
  const std::string id = std::to_string(getpid() % 100000);
  // Ours reaches the server over veth from here; the wireguard-go client
  // over veth from its own namespace.
  testutil::Sh("ip link add qsba" + id + " type veth peer name qsbb" + id);
  testutil::Sh("ip link set qsbb" + id + " netns " + server.name());
  testutil::Sh("ip addr add 10.96.0.2/24 dev qsba" + id + " && ip link set qsba" + id + " up");
  server.Sh("ip addr add 10.96.0.1/24 dev qsbb" + id + " && ip link set qsbb" + id + " up");
  testutil::Sh("ip link add qsbc" + id + " type veth peer name qsbd" + id);
  testutil::Sh("ip link set qsbc" + id + " netns " + client.name());
  testutil::Sh("ip link set qsbd" + id + " netns " + server.name());
  client.Sh("ip addr add 10.95.0.2/24 dev qsbc" + id + " && ip link set qsbc" + id + " up");
  server.Sh("ip addr add 10.95.0.1/24 dev qsbd" + id + " && ip link set qsbd" + id + " up");

  Key sPriv = GeneratePrivateKey(), oursPriv = GeneratePrivateKey(), cPriv = GeneratePrivateKey();
  // (wireguard-go prints a notice about kernel support on start; it runs anyway)
  pid_t sPid = server.Start({"wireguard-go", "-f", "qsws" + id});
  pid_t cPid = client.Start({"wireguard-go", "-f", "qswc" + id});
  auto cleanup = [&] {
    testutil::Sh("ip link del qsba" + id + " 2>/dev/null");
    // wireguard-go leaves its control sockets behind in a directory every
    // namespace shares.
    for (auto [ns, pid, name] : {std::tuple{&server, sPid, "qsws"}, std::tuple{&client, cPid, "qswc"}}) {
      ns->Stop(pid);
      std::remove(("/var/run/wireguard/" + std::string(name) + id + ".sock").c_str());
    }
  };
  bool up = WgUp(server, sPid, "qsws" + id, sPriv,
       "listen-port 51820 peer " + B64(PublicKey(oursPriv)) + " allowed-ips 10.0.0.2/32 peer " +
           B64(PublicKey(cPriv)) + " allowed-ips 10.0.0.3/32",
       "10.0.0.1/24") &&
            WgUp(client, cPid, "qswc" + id, cPriv,
                 "peer " + B64(PublicKey(sPriv)) + " endpoint 10.95.0.1:51820 allowed-ips 10.0.0.0/24", "10.0.0.3/24");
  if (!up) {
    cleanup();
    return 1;
  }
  server.Start({"python3", kPeer, "source", "10.0.0.1", "8", std::to_string(bytes)});
  server.Start({"python3", kPeer, "sink", "10.0.0.1", "9"});
  for (int port : {8, 9})
    if (!server.WaitListening(port)) std::fprintf(stderr, "helper server on port %d did not start\n", port);

  // The wireguard-go client: a Python reader/writer over the kernel's TCP.
  auto native = [&](bool download) {
    double cpu0 = ProcCpu(cPid);
    std::string out = "/tmp/" + client.name() + ".out";
    std::string py =
        download ? "import socket,time;s=socket.create_connection((\"10.0.0.1\",8));t=time.time();n=0\n"
                   "while True:\n b=s.recv(1<<20)\n if not b: break\n n+=len(b)\n"
                   "print(n/(time.time()-t)/1e6, time.process_time())"
                 : "import socket,time;s=socket.create_connection((\"10.0.0.1\",9));b=bytes(1<<20);t=time.time()\n"
                   "for i in range(" + std::to_string(mib) + "): s.sendall(b)\n"
                   "s.shutdown(socket.SHUT_WR);s.recv(100);print(" + std::to_string(bytes) +
                   "/(time.time()-t)/1e6, time.process_time())";
    std::ofstream("/tmp/" + client.name() + ".py") << py;
    client.Sh("python3 /tmp/" + client.name() + ".py > " + out);
    double mbs = 0, pyCpu = 0;
    std::ifstream(out) >> mbs >> pyCpu;
    std::remove(out.c_str());
    std::remove(("/tmp/" + client.name() + ".py").c_str());
    double cpu = ProcCpu(cPid) - cpu0 + pyCpu;
    return std::pair{mbs, cpu / (bytes / double(1 << 30))};
  };

  asio::io_context ioc(1);
  auto ours = [&](bool download) {
    std::pair<double, double> res{0, 0};
    bool done = false;
    auto stack = *netstack::Stack::Create(ioc.get_executor(), {"10.0.0.2", {}, 1420});
    auto dev = Device::Create(ioc.get_executor(), stack, nullptr);
    dev->IpcSet("private_key=" + Hex(oursPriv) + "\npublic_key=" + Hex(PublicKey(sPriv)) +
                "\nendpoint=10.96.0.1:51820\nallowed_ip=10.0.0.0/24\n");
    dev->Up();
    base::Spawn(ioc.get_executor(), [](std::shared_ptr<netstack::Stack> st, bool download, size_t bytes,
                                       std::pair<double, double>& res, bool& done) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto c = co_await st->Dial(base::Context::Background(ex).WithTimeout(10s), "tcp",
                                 download ? "10.0.0.1:8" : "10.0.0.1:9");
      if (!c) {
        done = true;
        co_return;
      }
      std::vector<char> buf(1 << 16);
      double cpu0 = SelfCpu();
      auto t0 = Clock::now();
      if (download) {
        size_t got = 0;
        while (true) {
          auto [ec, n] = co_await (*c)->ReadSome(asio::buffer(buf));
          got += n;
          if (ec) break;
        }
      } else {
        for (size_t left = bytes; left > 0;) {
          size_t n = std::min(left, buf.size());
          if (co_await (*c)->WriteAll(asio::buffer(buf.data(), n))) break;
          left -= n;
        }
        (*c)->CloseWrite();
        co_await (*c)->ReadSome(asio::buffer(buf));
      }
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      res = {bytes / secs / 1e6, (SelfCpu() - cpu0) / (bytes / double(1 << 30))};
      (*c)->Close();
      done = true;
    }(stack, download, bytes, res, done));
    ioc.restart();
    auto until = Clock::now() + 300s;
    while (!done && Clock::now() < until) ioc.run_for(100ms);
    dev->Close();
    ioc.restart();
    ioc.run_for(100ms);
    return res;
  };

  std::printf("wireguard benchmark: %zu MiB per transfer, one TCP connection (MB = 1e6 bytes)\n", mib);
  std::printf("%-44s %10s %14s\n", "path", "MB/s", "CPU s per GiB");
  auto od = ours(true);
  auto nd = native(true);
  auto ou = ours(false);
  auto nu = native(false);
  std::printf("%-44s %10.0f %14.2f\n", "download, our device + userspace stack", od.first, od.second);
  std::printf("%-44s %10.0f %14.2f\n", "download, wireguard-go client + kernel TCP", nd.first, nd.second);
  std::printf("%-44s %10.2f\n", "download ratio ours / wireguard-go", od.first / nd.first);
  std::printf("%-44s %10.0f %14.2f\n", "upload, our device + userspace stack", ou.first, ou.second);
  std::printf("%-44s %10.0f %14.2f\n", "upload, wireguard-go client + kernel TCP", nu.first, nu.second);
  std::printf("%-44s %10.2f\n", "upload ratio ours / wireguard-go", ou.first / nu.first);
  cleanup();
  return 0;
}
