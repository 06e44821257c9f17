// How our TCP sends, in the hooks lwIP's TCP calls (see the lwIP patches).
//
// A tunnel's datagrams meet shallow queues on the way: a home uplink, a
// router, the server's socket (wireguard-go's holds about 90 datagrams).
// lwIP would send a whole window the moment an ACK opens it, and a stretch
// ACK (receivers behind offloading devices acknowledge 40 segments at once)
// opens a lot; the burst overflows such a queue, and each loss halves the
// window. So segments leave paced, at the window per round trip (twice that
// in slow start, as the kernel does); the window follows CUBIC, which
// regrows a large window in seconds where Reno's one segment per round trip
// takes minutes at 50 ms; and losses are repaired from the peer's SACK
// blocks, every hole in one round trip.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>

#include "netstack/lwip_glue.h"
#include "netstack/tcp_sender.h"

namespace netstack {

namespace {

using Micros = uint64_t;

Micros NowUs() {
  using namespace std::chrono;
  return static_cast<Micros>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// How many microseconds a 32-bit stamp lies after `now` (negative: before).
int64_t Ahead(u32_t stamp, Micros now) { return static_cast<int32_t>(stamp - static_cast<u32_t>(now)); }

constexpr double kBeta = 0.7;  // the window kept after a loss
constexpr double kC = 0.4;     // CUBIC's growth constant, segments per second cubed
// Credit a paced sender may build up while idle: at most this much time's
// worth (and at least two segments) leaves at once.
constexpr Micros kBurstUs = 1000;

// Connections waiting for their next segment's time; one timer wakes them.
struct Pacer {
  std::unique_ptr<asio::steady_timer> timer;
  std::multimap<Micros, struct tcp_pcb*> due;
  Micros armedFor = 0;
};
Pacer pacer;

void Arm();

void Wake() {
  pacer.armedFor = 0;
  const Micros now = NowUs();
  while (!pacer.due.empty() && pacer.due.begin()->first <= now) {
    struct tcp_pcb* pcb = pacer.due.begin()->second;
    pacer.due.erase(pacer.due.begin());
    pcb->qs.waiting = 0;
    if (pcb->state == CLOSED || pcb->state == LISTEN || pcb->state == TIME_WAIT) continue;
    if (pcb->flags & TF_INFR) qs_tcp_resend_holes(pcb);  // holes paced before new data
    tcp_output(pcb);
  }
  Arm();
}

void Arm() {
  if (pacer.due.empty() || !pacer.timer) return;
  const Micros first = pacer.due.begin()->first;
  if (pacer.armedFor != 0 && pacer.armedFor <= first) return;
  pacer.armedFor = first;
  pacer.timer->expires_at(asio::steady_timer::time_point(std::chrono::microseconds(first)));
  pacer.timer->async_wait([](const boost::system::error_code& ec) {
    if (!ec) Wake();
  });
}

void Schedule(struct tcp_pcb* pcb, Micros at) {
  pcb->qs.waiting = 1;
  pacer.due.emplace(at, pcb);
  Arm();
}

}  // namespace

void StartPacing(asio::any_io_executor ex) {
  pacer.timer = std::make_unique<asio::steady_timer>(ex);
  pacer.armedFor = 0;
}

void StopPacing() {
  for (auto& [at, pcb] : pacer.due) pcb->qs.waiting = 0;
  pacer.due.clear();
  pacer.timer.reset();
  pacer.armedFor = 0;
}

}  // namespace netstack

using netstack::Ahead;
using netstack::NowUs;

extern "C" {

int qs_tcp_may_send(struct tcp_pcb* pcb, u32_t len, int again) {
  auto& s = pcb->qs;
  if (len == 0 || again || s.srtt_us == 0 || !netstack::pacer.timer) return 1;
  if (s.waiting) return 0;
  const double factor = pcb->cwnd < pcb->ssthresh ? 2.0 : 1.2;
  const double bytesPerUs = factor * pcb->cwnd / s.srtt_us;
  const netstack::Micros now = NowUs();
  int64_t wait = Ahead(s.pace_at_us, now);
  // No gap is longer than a round trip; a longer one is a stamp from long ago.
  if (wait > int64_t(s.srtt_us)) wait = 0;
  if (wait > 0) {
    netstack::Schedule(pcb, now + static_cast<netstack::Micros>(wait));
    return 0;
  }
  const double credit = std::max<double>(netstack::kBurstUs, 2.0 * pcb->mss / bytesPerUs);
  const int64_t from = std::max<int64_t>(wait, -static_cast<int64_t>(credit));  // relative to now
  s.pace_at_us = static_cast<u32_t>(now + from + static_cast<int64_t>(len / bytesPerUs));
  return 1;
}

void qs_tcp_rtt_start(struct tcp_pcb* pcb) { pcb->qs.rtt_from_us = static_cast<u32_t>(NowUs()); }

void qs_tcp_rtt_sample(struct tcp_pcb* pcb) {
  auto& s = pcb->qs;
  const u32_t now = static_cast<u32_t>(NowUs());
  const u32_t sample = std::max<u32_t>(1, now - s.rtt_from_us);
  if (s.srtt_us == 0) s.pace_at_us = now;
  s.srtt_us = s.srtt_us == 0 ? sample : static_cast<u32_t>(s.srtt_us + (int64_t(sample) - int64_t(s.srtt_us)) / 8);
}

void qs_tcp_on_ack(struct tcp_pcb* pcb, u32_t acked) {
  auto& s = pcb->qs;
  const u32_t mss = pcb->mss;
  // A window the sender does not fill tells nothing about the path: it
  // does not grow.
  const u32_t flight = pcb->snd_nxt - pcb->lastack + acked;
  if (flight < pcb->cwnd / 2) return;
  if (pcb->cwnd < pcb->ssthresh) {
    // Slow start: at most two segments per ACK (one just after a time-out).
    // Counting all a stretch ACK covers doubles the window per round trip
    // even where the server's socket is the bottleneck and holds only a
    // hundred datagrams; paced segments draw an ACK every other segment, so
    // the window still doubles per round trip.
    TCP_WND_INC(pcb->cwnd, std::min(acked, ((pcb->flags & TF_RTO) ? 1u : 2u) * mss));
    return;
  }
  const netstack::Micros now = NowUs();
  if (!s.in_epoch) {
    s.in_epoch = 1;
    s.epoch_us = static_cast<u32_t>(now);
    if (pcb->cwnd < s.w_max) {
      s.k_us = static_cast<u32_t>(std::cbrt((s.w_max - pcb->cwnd) / double(mss) / netstack::kC) * 1e6);
      s.origin = s.w_max;
    } else {
      s.k_us = 0;
      s.origin = pcb->cwnd;
    }
    s.w_est = pcb->cwnd;
  }
  // Where the curve stands one round trip from now, in bytes.
  const double t = (static_cast<u32_t>(now) - s.epoch_us + double(s.srtt_us) - s.k_us) / 1e6;
  double target = s.origin + netstack::kC * t * t * t * mss;
  // Never slower than Reno would be.
  s.w_est += static_cast<u32_t>(3 * (1 - netstack::kBeta) / (1 + netstack::kBeta) * acked * mss / pcb->cwnd);
  target = std::max(target, double(s.w_est));
  target = std::min(target, 1.5 * pcb->cwnd);
  double inc = target > pcb->cwnd ? (target - pcb->cwnd) * acked / pcb->cwnd : double(mss) * acked / (100.0 * pcb->cwnd);
  TCP_WND_INC(pcb->cwnd, static_cast<u32_t>(std::max(1.0, inc)));
}

u32_t qs_tcp_on_loss(struct tcp_pcb* pcb) {
  auto& s = pcb->qs;
  const u32_t w = pcb->cwnd;
  // A loss below the last one's window: the path shrank, so give way sooner.
  s.w_max = w < s.w_max ? static_cast<u32_t>(w * (1 + netstack::kBeta) / 2) : w;
  s.in_epoch = 0;
  return std::max<u32_t>(static_cast<u32_t>(w * netstack::kBeta), 2u * pcb->mss);
}

int qs_tcp_on_sack(struct tcp_pcb* pcb, u8_t n, const u32_t* edges) {
  auto& s = pcb->qs;
  // Only what is outstanding counts; a mark from long ago (2 GiB of
  // sequence space later it would compare the wrong way) starts over.
  if (!TCP_SEQ_BETWEEN(s.high_sacked, pcb->lastack, pcb->snd_nxt)) s.high_sacked = pcb->lastack;
  u32_t last = pcb->lastack;  // the highest right edge reported now
  for (u8_t i = 0; i < n; i++)
    if (TCP_SEQ_LEQ(edges[2 * i + 1], pcb->snd_nxt) && TCP_SEQ_GT(edges[2 * i + 1], last)) last = edges[2 * i + 1];
  int beyondHole = 0;  // segments held past the first one missing
  bool hole = false;
  for (struct tcp_seg* seg = pcb->unacked; seg != nullptr; seg = seg->next) {
    const u32_t from = lwip_ntohl(seg->tcphdr->seqno), to = from + TCP_TCPLEN(seg);
    if (!TCP_SEQ_LT(from, last) && beyondHole >= 3) break;  // nothing reported beyond
    if (!(seg->flags & QS_SEG_SACKED)) {
      for (u8_t i = 0; i < n; i++) {
        const u32_t left = edges[2 * i], right = edges[2 * i + 1];
        // Only blocks inside what is outstanding count.
        if (TCP_SEQ_GEQ(from, left) && TCP_SEQ_LEQ(to, right) && TCP_SEQ_LEQ(right, pcb->snd_nxt)) {
          seg->flags |= QS_SEG_SACKED;
          if (TCP_SEQ_GT(to, s.high_sacked)) s.high_sacked = to;
          break;
        }
      }
    }
    if (seg->flags & QS_SEG_SACKED) {
      if (hole) beyondHole++;
    } else {
      hole = true;
    }
  }
  return beyondHole >= 3;
}

void qs_tcp_recovery_start(struct tcp_pcb* pcb) {
  for (struct tcp_seg* seg = pcb->unacked; seg != nullptr; seg = seg->next) seg->flags &= ~QS_SEG_RESENT;
  // lwIP has just put the first hole back in line to go again.
  if (pcb->unsent != nullptr && lwip_ntohl(pcb->unsent->tcphdr->seqno) == pcb->lastack)
    pcb->unsent->flags |= QS_SEG_RESENT;
}

void qs_tcp_resend_holes(struct tcp_pcb* pcb) {
  const u32_t high = pcb->qs.high_sacked;
  if (!TCP_SEQ_BETWEEN(high, pcb->lastack + 1, pcb->snd_nxt)) return;
  bool sent = false;
  // Each hole goes from where it stands in unacked: moved into unsent, a
  // hole waiting there would be what new data and the FIN are appended to.
  for (struct tcp_seg* seg = pcb->unacked; seg != nullptr; seg = seg->next) {
    if (!TCP_SEQ_LT(lwip_ntohl(seg->tcphdr->seqno), high)) break;
    if (seg->flags & (QS_SEG_SACKED | QS_SEG_RESENT)) continue;
    if (!qs_tcp_may_send(pcb, seg->len, 0)) break;  // paced: the wake-up comes back here
    if (qs_tcp_output_unacked(pcb, seg) != ERR_OK) break;
    seg->flags |= QS_SEG_RESENT;
    sent = true;
  }
  // Not counted in nrtx: that counts time-outs, and enough of them end the
  // connection, while a long recovery is progress.
  if (sent) pcb->rttest = 0;  // no round trip is timed over a segment sent twice
}

void qs_tcp_freed(struct tcp_pcb* pcb) {
  if (!pcb->qs.waiting) return;
  for (auto it = netstack::pacer.due.begin(); it != netstack::pacer.due.end(); ++it) {
    if (it->second == pcb) {
      netstack::pacer.due.erase(it);
      break;
    }
  }
}

}  // extern "C"
