// The sender follows a model of the path, after BBR: the bottleneck's rate
// (the best delivery rate of the last ten round trips) and the round trip
// without queueing (the least of the last ten seconds). Segments leave at
// that rate times a gain that probes for more now and then and drains the
// queue it made after; the window is two of the path's bandwidth-delay
// products. Losses do not steer it: the server's socket here drops whenever
// the server is descheduled, whatever the rate, and a sender that halves
// for each such loss never fills a long path (the kernels it competes with
// run BBR too). Every ACK yields a rate sample from what the segments
// remember of their sending (patch 06).
#include <algorithm>

#include "netstack/tcp_hooks.h"

namespace netstack {
namespace {

constexpr double kCycle[8] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr u32_t kBwRounds = 10;
// How long the window stays at four segments to see the round trip
// without a queue, when ten seconds have shown none lower.
constexpr u32_t kProbeRttUs = 200'000;
enum Mode : u8_t { Startup, Drain, ProbeBw, ProbeRtt };

// Whether wrapping stamp a lies after b.
bool After(u32_t a, u32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

u32_t BtlBw(const qs_tcp_sender& s) {
  u32_t best = 0;
  for (u32_t b : s.bw) best = std::max(best, b);
  return best;
}

double PacingGain(const qs_tcp_sender& s) {
  switch (s.mode) {
    case Startup: return kStartupGain;
    case Drain: return 1 / kStartupGain;
    case ProbeRtt: return 1;
    default: return kCycle[s.cycle];
  }
}

namespace {

// Bytes the path holds at its bottleneck rate and least round trip.
double Bdp(const qs_tcp_sender& s) { return double(BtlBw(s)) * s.min_rtt_us / 1e6; }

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

}  // namespace
}  // namespace netstack

using netstack::NowUs;

extern "C" {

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

}  // extern "C"
