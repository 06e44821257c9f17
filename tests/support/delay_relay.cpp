// A UDP relay that puts distance between a client and a server: every
// datagram is held for a fixed time in each direction and, optionally, lost
// at random. It has no rate limit and no queue limit of its own, so what a
// sender loses through it is lost at the ends, as on a real path.
//
//   qs_delay_relay LISTEN_ADDR:PORT TARGET_ADDR:PORT ONE_WAY_MS [LOSS [SEED]]
//
// Each client address gets a socket of its own towards the target, so the
// answers find their way back. It prints "ready PORT" once it listens and,
// when stopped (SIGTERM or SIGINT), one line of counters on stderr.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;
void OnSignal(int) { stopping = 1; }

bool ParseAddr(const std::string& s, sockaddr_in& out) {
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

int UdpSocket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Deep buffers: the relay must not be the queue that overflows.
  int big = 32 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return fd;
}

struct Held {
  uint64_t due;
  int fd;  // sent from
  sockaddr_in to;
  std::vector<uint8_t> data;
};

struct Counters {
  uint64_t forwarded[2] = {0, 0};  // towards the target, back to clients
  uint64_t lost[2] = {0, 0};
  uint64_t sendErrors = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LISTEN_ADDR:PORT TARGET_ADDR:PORT ONE_WAY_MS [LOSS [SEED]]\n", argv[0]);
    return 2;
  }
  sockaddr_in listenAt{}, target{};
  if (!ParseAddr(argv[1], listenAt) || !ParseAddr(argv[2], target)) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  const uint64_t delayNs = uint64_t(std::atof(argv[3]) * 1e6);
  const double loss = argc > 4 ? std::atof(argv[4]) : 0;
  std::mt19937_64 gen(argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1);
  std::uniform_real_distribution<double> coin(0, 1);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int front = UdpSocket();
  if (bind(front, reinterpret_cast<sockaddr*>(&listenAt), sizeof listenAt) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof listenAt;
  getsockname(front, reinterpret_cast<sockaddr*>(&listenAt), &len);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  auto watch = [&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  watch(front);
  watch(timer);

  // Client address (as one integer) to its socket towards the target, and back.
  std::map<uint64_t, int> upstream;
  std::map<int, sockaddr_in> clientOf;
  auto key = [](const sockaddr_in& a) { return (uint64_t(a.sin_addr.s_addr) << 16) | a.sin_port; };

  std::deque<Held> held;  // in due order: every datagram waits the same time
  bool armed = false;
  Counters c;
  std::vector<uint8_t> buf(65536);

  auto arm = [&]() {
    if (held.empty() || armed) return;
    itimerspec its{};
    its.it_value.tv_sec = time_t(held.front().due / 1000000000ull);
    its.it_value.tv_nsec = long(held.front().due % 1000000000ull);
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr);
    armed = true;
  };
  auto release = [&]() {
    uint64_t now = NowNs();
    while (!held.empty() && held.front().due <= now) {
      Held& h = held.front();
      ssize_t r;
      do r = sendto(h.fd, h.data.data(), h.data.size(), 0, reinterpret_cast<sockaddr*>(&h.to), sizeof h.to);
      while (r < 0 && errno == EINTR);
      if (r < 0) c.sendErrors++;
      held.pop_front();
    }
  };
  // Takes whatever waits on `fd` without blocking.
  auto drain = [&](int fd, bool fromClient) {
    for (int taken = 0; taken < 256; taken++) {  // then let due datagrams go

      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) return;
      const int dir = fromClient ? 0 : 1;
      if (loss > 0 && coin(gen) < loss) {
        c.lost[dir]++;
        continue;
      }
      Held h{NowNs() + delayNs, 0, {}, std::vector<uint8_t>(buf.begin(), buf.begin() + n)};
      if (fromClient) {
        auto it = upstream.find(key(from));
        if (it == upstream.end()) {
          int up = UdpSocket();
          if (connect(up, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            close(up);
            continue;
          }
          it = upstream.emplace(key(from), up).first;
          clientOf[up] = from;
          watch(up);
        }
        h.fd = it->second;
        h.to = target;
      } else {
        h.fd = front;
        h.to = clientOf[fd];
      }
      c.forwarded[dir]++;
      held.push_back(std::move(h));
    }
  };

  std::printf("ready %u\n", ntohs(listenAt.sin_port));
  std::fflush(stdout);
  epoll_event events[16];
  while (!stopping) {
    int n = epoll_wait(ep, events, 16, 1000);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == timer) {
        uint64_t ticks;
        [[maybe_unused]] ssize_t r = read(timer, &ticks, sizeof ticks);
        armed = false;
      } else {
        drain(fd, fd == front);
      }
    }
    release();
    arm();
  }
  std::fprintf(stderr, "relay: forwarded %llu to the target, %llu back; lost %llu and %llu; send errors %llu\n",
               (unsigned long long)c.forwarded[0], (unsigned long long)c.forwarded[1],
               (unsigned long long)c.lost[0], (unsigned long long)c.lost[1], (unsigned long long)c.sendErrors);
  return 0;
}
