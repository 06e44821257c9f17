// Internal: what the files behind lwIP's TCP hooks (tcp_pacer, tcp_rate,
// tcp_sack, tcp_ack, tcp_rwnd) share: one clock, the queues of connections
// waiting for a moment of their own, and the few figures of the path model
// that the pacer and the receive window read.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>

#include "netstack/lwip_glue.h"

namespace netstack {

using Micros = uint64_t;

inline Micros NowUs() {
  using namespace std::chrono;
  return static_cast<Micros>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// How many microseconds a 32-bit stamp lies after `now` (negative: before).
inline int64_t Ahead(u32_t stamp, Micros now) { return static_cast<int32_t>(stamp - static_cast<u32_t>(now)); }

// Credit a paced sender may build up while idle: at most this much time's
// worth (and at least two segments) leaves at once.
constexpr Micros kBurstUs = 1000;

// Connections waiting for a moment of their own (the next segment's time,
// a delayed ACK's latest); one timer wakes them, and `fire` handles each.
struct Waiting {
  std::unique_ptr<asio::steady_timer> timer;
  std::multimap<Micros, struct tcp_pcb*> due;
  Micros armedFor = 0;
  void (*fire)(struct tcp_pcb*) = nullptr;

  void Add(struct tcp_pcb* pcb, Micros at) {
    due.emplace(at, pcb);
    Arm();
  }
  void Remove(struct tcp_pcb* pcb) {
    for (auto it = due.begin(); it != due.end(); ++it) {
      if (it->second == pcb) {
        due.erase(it);
        return;
      }
    }
  }
  void Arm() {
    if (due.empty() || !timer) return;
    const Micros first = due.begin()->first;
    if (armedFor != 0 && armedFor <= first) return;
    armedFor = first;
    timer->expires_at(asio::steady_timer::time_point(std::chrono::microseconds(first)));
    timer->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) Wake();
    });
  }
  void Wake() {
    armedFor = 0;
    const Micros now = NowUs();
    while (!due.empty() && due.begin()->first <= now) {
      struct tcp_pcb* pcb = due.begin()->second;
      due.erase(due.begin());
      fire(pcb);
    }
    Arm();
  }
};

inline bool Live(const struct tcp_pcb* pcb) {
  return pcb->state != CLOSED && pcb->state != LISTEN && pcb->state != TIME_WAIT;
}

// The next segment's time (tcp_pacer.cpp), a delayed ACK's latest
// (tcp_ack.cpp), a look at holes sent again (tcp_sack.cpp). Their timers
// exist while the loop that drives lwIP runs (StartPacing).
extern Waiting pacer;
extern Waiting acks;
extern Waiting holes;

// The path model (tcp_rate.cpp), as the pacer reads it.
constexpr double kStartupGain = 2.885;  // 2/ln 2: doubles the rate per round trip
u32_t BtlBw(const qs_tcp_sender& s);
double PacingGain(const qs_tcp_sender& s);

// How long a least round trip stands, the sender's and the receiver's.
constexpr u32_t kMinRttUs = 10'000'000;

}  // namespace netstack
