// How our TCP sends, in the hooks lwIP's TCP calls (see the lwIP patches).
//
// A tunnel's datagrams meet shallow queues on the way: a home uplink, a
// router, the server's socket (wireguard-go's holds about 90 datagrams).
// lwIP would send a whole window the moment an ACK opens it, and a stretch
// ACK (receivers behind offloading devices acknowledge 40 segments at once)
// opens a lot; the burst overflows such a queue. So segments leave paced, at
// the rate of a model of the path (below); losses are repaired from the
// peer's SACK blocks, every hole in one round trip.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <algorithm>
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

// Credit a paced sender may build up while idle: at most this much time's
// worth (and at least two segments) leaves at once.
constexpr Micros kBurstUs = 1000;

// Segments leave in bursts of this much time's worth: a wake-up for every
// segment or two cost more CPU than the sending itself at tens of MB/s,
// and a quarter millisecond of data still fits the shallow queues.
constexpr Micros kQuantumUs = 250;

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

bool Live(const struct tcp_pcb* pcb) {
  return pcb->state != CLOSED && pcb->state != LISTEN && pcb->state != TIME_WAIT;
}

Waiting pacer{.fire = [](struct tcp_pcb* pcb) {
  pcb->qs.waiting = 0;
  if (!Live(pcb)) return;
  if (pcb->flags & TF_INFR) qs_tcp_resend_holes(pcb);  // holes paced before new data
  tcp_output(pcb);
}};

void Schedule(struct tcp_pcb* pcb, Micros at) {
  pcb->qs.waiting = 1;
  pacer.Add(pcb, at);
}

// In-order data is acknowledged once every kAckEvery segments, and at the
// latest kAckDelayUs after the first segment an ACK would cover (lwIP's own
// delayed ACK waits for its 25 ms timer). Every ACK costs the server as
// much as a data packet: a single-threaded OpenVPN server spent a quarter
// of its work on our ACKs at one per two segments. Receivers behind
// offloading devices acknowledge as many at once; segments out of order
// are still acknowledged at once, with SACK blocks.
constexpr u8_t kAckEvery = 16;
constexpr Micros kAckDelayUs = 500;

// A connection's first ACKs come at lwIP's pace, one per two segments: a
// sender in its first round trips has fewer than sixteen in flight, and
// each would wait for the timer.
constexpr u8_t kQuickAcks = 16;

// The receive window starts at kInitialRwin and grows, round trip by round
// trip, to twice what arrived in one (more while that still climbs, as in a
// sender's slow start), up to the 4 MiB buffer. lwIP would announce the
// whole buffer at once: over a 10 ms path a server's TCP then overfilled
// the queues in front of a single-threaded OpenVPN server, resending 93 to
// 175 segments per MB, against 30 to 93 with this window. It starts at a
// quarter megabyte: from 128 KiB, a 20 MB download over 50 ms with 1% loss
// spent most of its time climbing (10.4 MB/s against 13.4 with this start).
// A start beyond the path's product misleads the round trip timed below.
constexpr u32_t kInitialRwin = 256 * 1024;

u32_t Rwin(const qs_tcp_sender& s) { return std::min<u32_t>(s.rwin != 0 ? s.rwin : kInitialRwin, TCP_WND); }

Waiting acks{.fire = [](struct tcp_pcb* pcb) {
  auto& s = pcb->qs;
  s.ack_timed = 0;
  if (!Live(pcb) || !(pcb->flags & TF_ACK_DELAY)) return;
  // Queued for an earlier delayed ACK that has left since: this one's turn comes later.
  const Micros now = NowUs();
  const int64_t left = Ahead(s.ack_first_us + static_cast<u32_t>(kAckDelayUs), now);
  if (left > 0) {
    s.ack_timed = 1;
    acks.Add(pcb, now + static_cast<Micros>(left));
    return;
  }
  tcp_ack_now(pcb);
  tcp_output(pcb);
}};

// Holes sent again, looked at once more when they would count as lost
// again (qs_tcp_resend_holes).
Waiting holes{.fire = [](struct tcp_pcb* pcb) {
  pcb->qs.hole_timed = 0;
  if (!Live(pcb) || !(pcb->flags & TF_INFR)) return;
  qs_tcp_resend_holes(pcb);
  tcp_output(pcb);
}};

// A hole sent again that is still missing this long after counts as lost
// again: a round trip and a quarter, with at least a millisecond to spare
// (on a short path a quarter is a few microseconds of jitter); 0 before
// the round trip is known.
constexpr u32_t kLostSlackUs = 1000;
u32_t LostAfter(const qs_tcp_sender& s) {
  return s.srtt_us == 0 ? 0 : s.srtt_us + std::max<u32_t>(s.srtt_us / 4, kLostSlackUs);
}

// Looks at the holes sent again `inUs` from now, unless a look is due already.
void WatchHoles(struct tcp_pcb* pcb, u32_t inUs) {
  if (inUs == 0 || pcb->qs.hole_timed || !holes.timer) return;
  pcb->qs.hole_timed = 1;
  holes.Add(pcb, NowUs() + inUs);
}

}  // namespace

void StartPacing(asio::any_io_executor ex) {
  for (Waiting* w : {&pacer, &acks, &holes}) {
    w->timer = std::make_unique<asio::steady_timer>(ex);
    w->armedFor = 0;
  }
}

void StopPacing() {
  for (auto& [at, pcb] : pacer.due) pcb->qs.waiting = 0;
  for (auto& [at, pcb] : acks.due) pcb->qs.ack_timed = 0;
  for (auto& [at, pcb] : holes.due) pcb->qs.hole_timed = 0;
  for (Waiting* w : {&pacer, &acks, &holes}) {
    w->due.clear();
    w->timer.reset();
    w->armedFor = 0;
  }
}

}  // namespace netstack

namespace netstack {
namespace {

// The sender follows a model of the path, after BBR: the bottleneck's rate
// (the best delivery rate of the last ten round trips) and the round trip
// without queueing (the least of the last ten seconds). Segments leave at
// that rate times a gain that probes for more now and then and drains the
// queue it made after; the window is two of the path's bandwidth-delay
// products. Losses do not steer it: the server's socket here drops whenever
// the server is descheduled, whatever the rate, and a sender that halves
// for each such loss never fills a long path (the kernels it competes with
// run BBR too).
constexpr double kStartupGain = 2.885;  // 2/ln 2: doubles the rate per round trip
constexpr double kCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr u32_t kBwRounds = 10;
constexpr u32_t kMinRttUs = 10'000'000;
// How long the window stays at four segments to see the round trip
// without a queue, when ten seconds have shown none lower.
constexpr u32_t kProbeRttUs = 200'000;
enum Mode : u8_t { Startup, Drain, ProbeBw, ProbeRtt };

// Whether wrapping stamp a lies after b.
bool After(u32_t a, u32_t b) { return static_cast<int32_t>(a - b) > 0; }

u32_t BtlBw(const qs_tcp_sender& s) {
  u32_t best = 0;
  for (u32_t b : s.bw) best = std::max(best, b);
  return best;
}

// Bytes the path holds at its bottleneck rate and least round trip.
double Bdp(const qs_tcp_sender& s) { return double(BtlBw(s)) * s.min_rtt_us / 1e6; }

double PacingGain(const qs_tcp_sender& s) {
  switch (s.mode) {
    case Startup: return kStartupGain;
    case Drain: return 1 / kStartupGain;
    case ProbeRtt: return 1;
    default: return kCycle[s.cycle];
  }
}

void SetWindow(struct tcp_pcb* pcb, u32_t acked) {
  auto& s = pcb->qs;
  const u32_t mss = pcb->mss;
  const u32_t bw = BtlBw(s);
  if (bw == 0 || s.min_rtt_us == 0) {
    s.cwnd = std::max<u32_t>(s.cwnd, pcb->cwnd) + acked;  // no model yet: slow start
  } else {
    const double gain = s.mode == ProbeBw ? 2.0 : kStartupGain;
    // Plus room for one burst the pacer allows (a millisecond of sending):
    // with round trips under a millisecond the product alone is a few
    // segments, less than the receiver's batching holds back. (Three, as
    // the kernel allows for its offload, overflowed wireguard-go's socket.)
    const u32_t burst = std::clamp<u32_t>(static_cast<u32_t>(PacingGain(s) * bw * kBurstUs / 1e6), 2 * mss, 65535);
    const u32_t target = static_cast<u32_t>(gain * Bdp(s)) + burst;
    // Until the pipe is full, grow by what is delivered, as slow start does;
    // after, toward the target from either side.
    if (s.mode == Startup) {
      if (s.cwnd < target) s.cwnd += acked;
    } else {
      s.cwnd = std::min(s.cwnd + acked, target);
    }
  }
  s.cwnd = std::clamp<u32_t>(s.cwnd, 4 * mss, 0x3fffffffU);
  pcb->cwnd = s.mode == ProbeRtt ? 4 * mss : s.cwnd;
}

// Data out of order: where the highest ends, and about how much of the
// stretch beyond the first hole is held (qs_tcp_rcv_window reads both).
void NoteHeld(struct tcp_pcb* pcb, u32_t seqno, u32_t len) {
  auto& s = pcb->qs;
  const u32_t end = seqno + len;
  if (seqno == pcb->rcv_nxt) {
    s.rexpect = end;
  } else {
    if (pcb->ooseq == nullptr) {
      s.rooo = 0;
      s.rexpect = pcb->rcv_nxt;
    }
    // Only what lies beyond all held before: a duplicate, or a resend
    // that lwIP trims or drops, must not pass for data held.
    if (s.rhigh_on && TCP_SEQ_GT(end, s.rhigh)) s.rooo += std::min(len, end - s.rhigh);
  }
  if (!s.rhigh_on || TCP_SEQ_GT(end, s.rhigh)) s.rhigh = end;
  s.rhigh_on = 1;
}

// The receiver's round trip: the time one announced window takes to
// arrive, at least a round trip. The least sample of the last ten seconds
// is the nearest, as for the sender's; a path that grew longer (a tunnel
// that roamed) is seen again after that.
void TimeRoundTrip(struct tcp_pcb* pcb, u32_t now) {
  auto& s = pcb->qs;
  if (s.rrtt_on && static_cast<int32_t>(s.rarrived - s.rrtt_seq) >= 0) {
    const u32_t sample = std::max<u32_t>(1, now - s.rrtt_from_us);
    if (s.rrtt_us == 0 || sample < s.rrtt_us || now - s.rrtt_at_us > kMinRttUs) {
      s.rrtt_us = sample;
      s.rrtt_at_us = now;
    }
    s.rrtt_on = 0;
  }
  if (!s.rrtt_on) {
    s.rrtt_on = 1;
    s.rrtt_seq = s.rarrived + std::max<u32_t>(pcb->rcv_ann_wnd, pcb->mss);
    s.rrtt_from_us = now;
  }
}

// Once a round trip (the receiver's, or our own data's, such as the request
// before a download, whichever is less), the window grows to what arrived.
void GrowWindow(struct tcp_pcb* pcb, u32_t now) {
  auto& s = pcb->qs;
  u32_t rtt = s.rrtt_us;
  if (s.min_rtt_us != 0 && (rtt == 0 || s.min_rtt_us < rtt)) rtt = s.min_rtt_us;
  if (s.rspace_us == 0) {
    s.rspace_us = now;
    s.rspace_seq = s.rarrived;
    s.rspace = 10u * pcb->mss;
    return;
  }
  const u32_t elapsed = now - s.rspace_us;
  if (rtt == 0 || elapsed < rtt) return;
  // What arrived per round trip over this count, and the lesser of it and
  // the previous count's: a batch of datagrams that waited in a socket
  // arrives at once, and one such burst must not open the window for good.
  const u32_t arrived = static_cast<u32_t>(
      std::min<uint64_t>(uint64_t(s.rarrived - s.rspace_seq) * rtt / elapsed, TCP_WND));
  const u32_t steady = std::min(arrived, s.rprev);
  s.rprev = arrived;
  s.rspace_us = now;
  s.rspace_seq = s.rarrived;
  if (steady <= s.rspace) return;
  uint64_t win = 2ull * steady + 16ull * pcb->mss;
  win += win * std::min(steady - s.rspace, s.rspace) / s.rspace;  // at most twice
  s.rspace = steady;
  s.rwin = static_cast<u32_t>(std::max<uint64_t>(Rwin(s), std::min<uint64_t>(win, TCP_WND)));
}

}  // namespace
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

u32_t qs_tcp_now_us(void) { return static_cast<u32_t>(NowUs()); }

void qs_tcp_rtt_start(struct tcp_pcb* pcb) { pcb->qs.rtt_from_us = static_cast<u32_t>(NowUs()); }

void qs_tcp_rtt_sample(struct tcp_pcb* pcb) {
  auto& s = pcb->qs;
  const u32_t now = static_cast<u32_t>(NowUs());
  const u32_t sample = std::max<u32_t>(1, now - s.rtt_from_us);
  if (s.srtt_us == 0) s.pace_at_us = now;
  s.srtt_us = s.srtt_us == 0 ? sample : static_cast<u32_t>(s.srtt_us + (int64_t(sample) - int64_t(s.srtt_us)) / 8);
}

// lwIP's own window arithmetic (growth per ACK, the halving on loss and the
// inflation in recovery) gives way to the model: each ACK sets the window.
void qs_tcp_on_ack(struct tcp_pcb*, u32_t) {}

u32_t qs_tcp_on_loss(struct tcp_pcb* pcb) { return std::max<u32_t>(pcb->qs.cwnd, 2u * pcb->mss); }

void qs_tcp_recovery_end(struct tcp_pcb* pcb) { pcb->cwnd = std::max<u32_t>(pcb->qs.cwnd, 4u * pcb->mss); }

void qs_tcp_on_send(struct tcp_pcb* pcb, struct tcp_seg* seg) {
  auto& s = pcb->qs;
  const u32_t now = static_cast<u32_t>(NowUs());
  // Nothing in flight: a rate sample starts over from here.
  if (pcb->unacked == nullptr) s.first_sent_us = s.delivered_us = now;
  // The ACK of a segment sent twice may answer either sending.
  if (TCP_SEQ_LT(lwip_ntohl(seg->tcphdr->seqno), pcb->snd_nxt)) seg->flags |= QS_SEG_AGAIN;
  else seg->flags &= ~QS_SEG_AGAIN;
  seg->qs_sent_us = now;
  seg->qs_delivered = s.delivered;
  seg->qs_delivered_us = s.delivered_us;
  seg->qs_first_us = s.first_sent_us;
}

void qs_tcp_delivered(struct tcp_pcb* pcb, struct tcp_seg* seg) {
  auto& s = pcb->qs;
  if (seg->flags & QS_SEG_SACKED) return;  // counted when it was reported
  s.delivered += seg->len;
  s.acked_now += seg->len;
  s.delivered_us = static_cast<u32_t>(NowUs());
  // A segment sent again and acknowledged less than half the least round
  // trip after its latest sending: the ACK answers an earlier sending (of
  // ACKs read in one batch, one showed the hole, it went again, and a later
  // one filled it). Taken as the sample, it started a round with every such
  // ACK, and ten of those emptied the rate filter.
  if ((seg->flags & QS_SEG_AGAIN) && s.delivered_us - seg->qs_sent_us < s.min_rtt_us / 2) return;
  // The sample of this ACK is taken over the segment that left last.
  if (!s.have_sample || netstack::After(seg->qs_sent_us, s.sample.sent_us)) {
    s.have_sample = 1;
    s.sample.sent_us = seg->qs_sent_us;
    s.sample.delivered = seg->qs_delivered;
    s.sample.delivered_us = seg->qs_delivered_us;
    s.sample.first_us = seg->qs_first_us;
    s.sample.again = (seg->flags & QS_SEG_AGAIN) != 0;
  }
}

void qs_tcp_ack_end(struct tcp_pcb* pcb) {
  using namespace netstack;
  auto& s = pcb->qs;
  if (!s.have_sample) {
    if (s.cwnd != 0) pcb->cwnd = s.mode == netstack::ProbeRtt ? 4u * pcb->mss : s.cwnd;
    return;
  }
  s.have_sample = 0;
  const u32_t now = static_cast<u32_t>(NowUs());
  const u32_t acked = s.acked_now;
  s.acked_now = 0;
  const auto& x = s.sample;
  // Rounds are counted in deliveries: one ends when a segment sent after
  // its start is delivered.
  bool roundStart = false;
  bool lossyRound = false;
  if (!After(s.round_delivered, x.delivered)) {
    // More than a fiftieth of a round lost (and more than a stray segment
    // or two): the rate sent was more than the path takes.
    const u32_t roundBytes = s.delivered - s.round_delivered;
    lossyRound = s.round_lost > std::max<u32_t>(roundBytes / 50, 3u * pcb->mss);
    s.round_lost = 0;
    s.round_delivered = s.delivered;
    s.rounds++;
    s.bw[s.rounds % kBwRounds] = 0;
    roundStart = true;
  }
  const bool minRttExpired = s.min_rtt_us != 0 && now - s.min_rtt_at_us > kMinRttUs;
  if (!x.again) {
    const u32_t rtt = std::max<u32_t>(1, now - x.sent_us);
    if (s.min_rtt_us == 0 || rtt <= s.min_rtt_us || minRttExpired) {
      s.min_rtt_us = rtt;
      s.min_rtt_at_us = now;
    }
  }
  // Over the longer of the two spans, sending and acknowledging, so that
  // neither a burst sent nor a stretch ACK inflates it; a span shorter than
  // the round trip is ACK compression, not the path.
  const u32_t interval = std::max<u32_t>(x.sent_us - x.first_us, s.delivered_us - x.delivered_us);
  s.first_sent_us = x.sent_us;
  const bool appLimited = s.app_limited && After(s.app_limited_until, x.delivered);
  if (s.app_limited && !After(s.app_limited_until, s.delivered)) s.app_limited = 0;
  if (interval > 0 && interval >= s.min_rtt_us) {
    const uint64_t rate = uint64_t(s.delivered - x.delivered) * 1'000'000 / interval;
    const u32_t r = static_cast<u32_t>(std::min<uint64_t>(rate, 0xffffffffU));
    // A sample taken while the sender had nothing to send only counts when
    // it beats the model.
    if (!appLimited || r >= BtlBw(s)) s.bw[s.rounds % kBwRounds] = std::max(s.bw[s.rounds % kBwRounds], r);
  }
  const u32_t flight = pcb->snd_nxt - pcb->lastack;
  const u32_t bw = BtlBw(s);
  if (s.mode == Startup && roundStart && !appLimited && bw != 0) {
    // The pipe is full when three rounds in a row raised the rate by less
    // than a quarter.
    if (bw >= s.full_bw + s.full_bw / 4) {
      s.full_bw = bw;
      s.full_rounds = 0;
    } else if (++s.full_rounds >= 3) {
      s.mode = Drain;
      s.filled = 1;
    }
  }
  // Losses end a probe for more: the pipe is full (after BBR v2), rather
  // than overflowing a shallow queue for the rounds a flat rate takes to show.
  if (lossyRound && s.mode == Startup && bw != 0) {
    s.mode = Drain;
    s.filled = 1;
  }
  if (lossyRound && s.mode == ProbeBw && kCycle[s.cycle] > 1) {
    s.cycle = (s.cycle + 1) % 8;
    s.cycle_at_us = now;
  }
  if (s.mode == Drain && flight <= Bdp(s)) {
    s.mode = ProbeBw;
    s.cycle = 2;
    s.cycle_at_us = now;
  }
  if (s.mode == ProbeBw) {
    // A phase lasts a round trip; probing holds until the extra is in
    // flight, and draining ends early once the queue is gone.
    bool next = now - s.cycle_at_us > s.min_rtt_us;
    if (kCycle[s.cycle] > 1 && flight < kCycle[s.cycle] * Bdp(s)) next = false;
    if (kCycle[s.cycle] < 1 && flight <= Bdp(s)) next = true;
    if (next) {
      s.cycle = (s.cycle + 1) % 8;
      s.cycle_at_us = now;
    }
  }
  // Without a look at the bare round trip now and then, a queue the sender
  // keeps itself would pass for the path's round trip and grow the window.
  if (minRttExpired && s.mode != ProbeRtt) {
    s.mode = ProbeRtt;
    s.probe_rtt_until_us = 0;
  }
  if (s.mode == ProbeRtt) {
    if (s.probe_rtt_until_us == 0 && flight <= 4u * pcb->mss) {
      s.probe_rtt_until_us = std::max<u32_t>(1, now + kProbeRttUs);
      s.probe_rtt_round = s.rounds;
    } else if (s.probe_rtt_until_us != 0 && s.rounds != s.probe_rtt_round && After(now, s.probe_rtt_until_us)) {
      s.min_rtt_at_us = now;
      s.mode = s.filled ? ProbeBw : Startup;
      s.cycle_at_us = now;
    }
  }
  SetWindow(pcb, acked);
  // Nothing waiting to go while the window has room: what the next round
  // delivers says how much the application sent, not what the path carries.
  if (pcb->unsent == nullptr && flight < pcb->cwnd) {
    s.app_limited = 1;
    s.app_limited_until = s.delivered + flight;
  }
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
          qs_tcp_delivered(pcb, seg);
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
  if (pcb->unsent != nullptr && lwip_ntohl(pcb->unsent->tcphdr->seqno) == pcb->lastack) {
    pcb->unsent->flags |= QS_SEG_RESENT;
    pcb->qs.round_lost += pcb->unsent->len;
  }
}

void qs_tcp_resend_holes(struct tcp_pcb* pcb) {
  const u32_t high = pcb->qs.high_sacked;
  if (!TCP_SEQ_BETWEEN(high, pcb->lastack + 1, pcb->snd_nxt)) return;
  bool sent = false;
  // Each hole goes from where it stands in unacked: moved into unsent, a
  // hole waiting there would be what new data and the FIN are appended to.
  // A hole sent again that is still missing a round trip and a quarter
  // later was lost again: without going again now, only a time-out (and a
  // window of one segment) would repair it.
  const u32_t now = static_cast<u32_t>(NowUs());
  const u32_t lostAfter = netstack::LostAfter(pcb->qs);
  u32_t check = 0;  // how long until the next hole sent again would count as lost again; 0: none waits
  // From the hole's stamp (a resend's is a little after `now`).
  auto watch = [&check, now, lostAfter](u32_t sentUs) {
    const u32_t left = lostAfter - (now - sentUs) + 1;
    if (check == 0 || left < check) check = left;
  };
  for (struct tcp_seg* seg = pcb->unacked; seg != nullptr; seg = seg->next) {
    if (!TCP_SEQ_LT(lwip_ntohl(seg->tcphdr->seqno), high)) break;
    if (seg->flags & QS_SEG_SACKED) continue;
    if ((seg->flags & QS_SEG_RESENT) && now - seg->qs_sent_us <= lostAfter) {
      watch(seg->qs_sent_us);
      continue;
    }
    if (!qs_tcp_may_send(pcb, seg->len, 0)) break;  // paced: the wake-up comes back here
    if (qs_tcp_output_unacked(pcb, seg) != ERR_OK) break;
    seg->flags |= QS_SEG_RESENT;
    pcb->qs.round_lost += seg->len;
    sent = true;
    watch(seg->qs_sent_us);
  }
  // Not counted in nrtx: that counts time-outs, and enough of them end the
  // connection, while a long recovery is progress.
  if (sent) pcb->rttest = 0;  // no round trip is timed over a segment sent twice
  // A full window brings no more ACKs to look again on: a hole lost twice
  // would wait for the time-out, which sends everything again from the
  // first hole, SACKed or not, from a window of one segment.
  if (lostAfter != 0) netstack::WatchHoles(pcb, check);
}

u32_t qs_tcp_rcv_window(struct tcp_pcb* pcb) {
  auto& s = pcb->qs;
  const u32_t base = netstack::Rwin(s);
  if (pcb->ooseq == nullptr || !s.rhigh_on || !TCP_SEQ_GT(s.rhigh, pcb->rcv_nxt)) {
    s.rooo = 0;
    return base;
  }
  // What lwIP took from its out-of-order queue since is no longer held there.
  if (TCP_SEQ_GT(pcb->rcv_nxt, s.rexpect)) {
    s.rooo -= std::min(s.rooo, pcb->rcv_nxt - s.rexpect);
    s.rexpect = pcb->rcv_nxt;
  }
  // The window bounds what is in flight, and data held beyond a few lost
  // segments is not: a hole waiting for its resend must not stall a sender
  // on a lossy path. Where most of that stretch is missing, a queue
  // overflowed, and the window stays put so that it drains.
  const u32_t held = s.rhigh - pcb->rcv_nxt;
  const u32_t missing = held > s.rooo ? held - s.rooo : 0;
  if (uint64_t(missing) * 8 > held) return base;
  return std::min<u32_t>(base + held, TCP_WND);
}

void qs_tcp_rcv_data(struct tcp_pcb* pcb, u32_t seqno, u32_t len) {
  const u32_t now = static_cast<u32_t>(netstack::NowUs());
  netstack::NoteHeld(pcb, seqno, len);
  // Counted as segments arrive, in order or not: the in-order edge leaps
  // over all that waited behind a hole once it is filled, and that is no rate.
  pcb->qs.rarrived += len;
  netstack::TimeRoundTrip(pcb, now);
  netstack::GrowWindow(pcb, now);
}

void qs_tcp_ack(struct tcp_pcb* pcb) {
  using namespace netstack;
  auto& s = pcb->qs;
  // Without the loop's timer (a stack not running), lwIP's rule: every second segment.
  const bool timed = acks.timer != nullptr;
  if (!(pcb->flags & TF_ACK_DELAY)) {
    tcp_set_flags(pcb, TF_ACK_DELAY);
    s.ack_segs = 1;
    s.ack_first_us = static_cast<u32_t>(NowUs());
    if (timed && !s.ack_timed) {
      s.ack_timed = 1;
      acks.Add(pcb, NowUs() + kAckDelayUs);
    }
    return;
  }
  const bool quick = !timed || s.quick_acks < kQuickAcks;
  if (++s.ack_segs >= (quick ? 2 : kAckEvery)) {
    tcp_clear_flags(pcb, TF_ACK_DELAY);
    tcp_ack_now(pcb);
    s.ack_segs = 0;
    if (s.quick_acks < kQuickAcks) s.quick_acks++;
  }
}

void qs_tcp_freed(struct tcp_pcb* pcb) {
  if (pcb->qs.ack_timed) netstack::acks.Remove(pcb);
  if (pcb->qs.waiting) netstack::pacer.Remove(pcb);
  if (pcb->qs.hole_timed) netstack::holes.Remove(pcb);
}

}  // extern "C"
