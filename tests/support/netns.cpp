/*
 * Builds throwaway network namespaces for tests, runs programs in them and links the test process
 * to one through a TUN device. The setup goes through the `ip` tool, so it needs the rights
 * Available checks for. A namespace keeps the pids it started and kills them before it is deleted.
 * A TunDevice is created in the test's own namespace and then moved, while its descriptor stays
 * with the test.
 */
#include "netns.h"

#include <thread>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testutil {

// Gives the command's exit status, or -1 if the shell didn't exit normally, for example when a
// signal killed it.
int Sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

bool NetNs::Available() {
  return geteuid() == 0 && access("/dev/net/tun", R_OK | W_OK) == 0 && testutil::Sh("ip netns list >/dev/null 2>&1") == 0;
}

NetNs::NetNs() {
  static std::atomic<int> counter{0};
  // Pid and counter together keep names apart between test processes and within one, as in
  // qs-t4242-0 and qs-t4242-1.
  name_ = "qs-t" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  testutil::Sh("ip netns add " + name_);
  testutil::Sh("ip -n " + name_ + " link set lo up");
}

NetNs::~NetNs() {
  auto procs = procs_;  // Stop edits procs_
  for (pid_t p : procs) Stop(p);
  testutil::Sh("ip netns del " + name_ + " 2>/dev/null");
}

int NetNs::Sh(const std::string& cmd) const {
  // The command is put in single quotes, so it can't contain any itself; the check in
  // WaitListening uses double quotes.
  return testutil::Sh("ip netns exec " + name_ + " sh -c '" + cmd + "'");
}

bool NetNs::WaitListening(int port, std::chrono::milliseconds limit) const {
  // Asking the kernel, not connecting: a probe would count as a client.
  const std::string check = "ss -Hltn \"sport = :" + std::to_string(port) + "\" | grep -q .";
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (Sh(check) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForWireGuardGo(const std::string& ifname, pid_t pid, std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/var/run/wireguard/%s.sock", ifname.c_str());
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    // Gives up early if the process has exited. WNOWAIT leaves it to be reaped by the waitpid in
    // Stop. With WNOHANG a running process gives 0 too, which is why si_pid is compared.
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t NetNs::Start(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    std::vector<char*> args;
    for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run
    // twice.
    _exit(127);
  }
  procs_.push_back(pid);
  return pid;
}

void NetNs::Stop(pid_t pid) {
  auto it = std::find(procs_.begin(), procs_.end(), pid);
  // A pid already stopped is ignored: the number may belong to another process by now.
  if (it == procs_.end()) return;
  procs_.erase(it);
  kill(-pid, SIGKILL);  // its own process group: the server and anything it started
  // Covers a child that hasn't reached setpgid yet, when its group doesn't exist.
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
}

TunDevice::TunDevice(boost::asio::any_io_executor ex, const NetNs& ns, const std::string& ifname,
                     const std::string& cidr)
    : fd_(ex) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    ::close(fd);
    return;
  }
  fd_.assign(fd);
  // The move comes first because an interface loses its addresses and goes down when it changes
  // namespace.
  ok_ = Sh("ip link set " + ifname + " netns " + ns.name()) == 0 &&
        Sh("ip -n " + ns.name() + " addr add " + cidr + " dev " + ifname) == 0 &&
        Sh("ip -n " + ns.name() + " link set " + ifname + " mtu 1500 up") == 0;
}

TunDevice::~TunDevice() { Close(); }

void TunDevice::Close() {
  boost::system::error_code ec;
  fd_.close(ec);
}

boost::asio::awaitable<base::Result<size_t>> TunDevice::Read(std::vector<netstack::Packet>& out, size_t max) {
  auto [ec, n] = co_await fd_.async_read_some(boost::asio::buffer(scratch_), base::use_nothrow);
  if (ec) co_return base::Error::New("tun: " + ec.message());
  out.emplace_back(scratch_.begin(), scratch_.begin() + static_cast<long>(n));
  size_t got = 1;
  while (got < max) {  // whatever else is already waiting
    // The descriptor is non-blocking, so an empty queue gives -1 and ends the loop: with max = 8
    // and three packets queued, the call returns 3.
    ssize_t m = ::read(fd_.native_handle(), scratch_.data(), scratch_.size());
    if (m <= 0) break;
    out.emplace_back(scratch_.begin(), scratch_.begin() + m);
    got++;
  }
  co_return got;
}

void TunDevice::Write(std::span<const netstack::Packet> packets) {
  for (const auto& p : packets) Write(p.data(), p.size());
}

void TunDevice::Write(const uint8_t* data, size_t len) {
  if (!fd_.is_open()) return;
  [[maybe_unused]] ssize_t n = ::write(fd_.native_handle(), data, len);  // a full queue drops, like a link
}

}  // namespace testutil
