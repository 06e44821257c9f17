// The pacer: when each of lwIP's TCP segments may leave. A tunnel's
// datagrams meet shallow queues on the way: a home uplink, a router, the
// server's socket (wireguard-go's holds about 90 datagrams). lwIP would send
// a whole window the moment an ACK opens it, and a stretch ACK (receivers
// behind offloading devices acknowledge 40 segments at once) opens a lot;
// the burst overflows such a queue. So segments leave paced, at the rate of
// the model of the path (tcp_rate.cpp). The timers of every hook that waits
// (the pacer's, delayed ACKs', holes sent again) live and die here, with the
// loop that drives lwIP.
#include "netstack/tcp_pacer.h"

#include <algorithm>

#include "netstack/tcp_hooks.h"

namespace netstack {

namespace {

// Segments leave in bursts of this much time's worth: a wake-up for every
// segment or two cost more CPU than the sending itself at tens of MB/s,
// and a quarter millisecond of data still fits the shallow queues.
constexpr Micros kQuantumUs = 250;

void Schedule(struct tcp_pcb* pcb, Micros at) {
  pcb->qs.waiting = 1;
  pacer.Add(pcb, at);
}

}  // namespace

Waiting pacer{.fire = [](struct tcp_pcb* pcb) {
  pcb->qs.waiting = 0;
  if (!Live(pcb)) return;
  if (pcb->flags & TF_INFR) qs_tcp_resend_holes(pcb);  // holes paced before new data
  tcp_output(pcb);
}};

void StartPacing(asio::any_io_executor ex) {
  for (Waiting* w : {&pacer, &acks, &holes}) {
    w->timer = std::make_unique<asio::steady_timer>(ex);
    w->armedFor = 0;
  }
}

void StopPacing() {
  for (auto& [at, pcb] : pacer.due) pcb->qs.waiting = 0;
  for (auto& [at, pcb] : acks.due) pcb->qs_rcv.ack_timed = 0;
  for (auto& [at, pcb] : holes.due) pcb->qs.hole_timed = 0;
  for (Waiting* w : {&pacer, &acks, &holes}) {
    w->due.clear();
    w->timer.reset();
    w->armedFor = 0;
  }
}

}  // namespace netstack

using netstack::Ahead;
using netstack::NowUs;

extern "C" {

int qs_tcp_may_send(struct tcp_pcb* pcb, u32_t len, int again) {
  auto& s = pcb->qs;
  if (len == 0 || again || s.srtt_us == 0 || !netstack::pacer.timer) return 1;
  if (s.waiting) return 0;
  const u32_t bw = netstack::BtlBw(s);
  // Before the first rate sample, the window per round trip sets the pace.
  const double bytesPerUs = bw != 0 ? netstack::PacingGain(s) * bw / 1e6
                                    : netstack::kStartupGain * pcb->cwnd / s.srtt_us;
  const netstack::Micros now = NowUs();
  int64_t wait = Ahead(s.pace_at_us, now);
  // No gap is longer than a round trip; a longer one is a stamp from long ago.
  if (wait > int64_t(s.srtt_us)) wait = 0;
  // Within a burst, a segment due before its end leaves with it; a burst
  // opens with a segment that is due (not with each one sent on credit).
  const int64_t open = Ahead(s.burst_until_us, now);
  const bool inBurst = open >= 0 && open <= int64_t(netstack::kQuantumUs);
  if (wait > 0) {
    if (!inBurst || wait > open) {
      netstack::Schedule(pcb, now + static_cast<netstack::Micros>(wait));
      return 0;
    }
  } else if (!inBurst) {
    s.burst_until_us = static_cast<u32_t>(now + netstack::kQuantumUs);
  }
  const double credit = std::max<double>(netstack::kBurstUs, 2.0 * pcb->mss / bytesPerUs);
  const int64_t from = std::max<int64_t>(wait, -static_cast<int64_t>(credit));  // relative to now
  s.pace_at_us = static_cast<u32_t>(now + from + static_cast<int64_t>(len / bytesPerUs));
  return 1;
}

void qs_tcp_freed(struct tcp_pcb* pcb) {
  if (pcb->qs_rcv.ack_timed) netstack::acks.Remove(pcb);
  if (pcb->qs.waiting) netstack::pacer.Remove(pcb);
  if (pcb->qs.hole_timed) netstack::holes.Remove(pcb);
}

}  // extern "C"
