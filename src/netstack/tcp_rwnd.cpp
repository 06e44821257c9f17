// The receive window announced, in place of lwIP's whole buffer (patch 08
// caps lwIP's window with it). 4 MiB is enough for a long path, and enough
// for a sender to overfill the queues of a short one; so the window follows
// what the path has been seen to deliver per round trip, with room to grow,
// and reaches past data held beyond a hole while little of it is missing.
#include <algorithm>

#include "netstack/tcp_hooks.h"

namespace netstack {
namespace {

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

u32_t Rwin(const qs_tcp_receiver& r) { return std::min<u32_t>(r.rwin != 0 ? r.rwin : kInitialRwin, TCP_WND); }

// Data out of order: where the highest ends, and about how much of the
// stretch beyond the first hole is held (qs_tcp_rcv_window reads both).
void NoteHeld(struct tcp_pcb* pcb, u32_t seqno, u32_t len) {
  auto& r = pcb->qs_rcv;
  const u32_t end = seqno + len;
  if (seqno == pcb->rcv_nxt) {
    r.rexpect = end;
  } else {
    if (pcb->ooseq == nullptr) {
      r.rooo = 0;
      r.rexpect = pcb->rcv_nxt;
    }
    // Only what lies beyond all held before: a duplicate, or a resend
    // that lwIP trims or drops, must not pass for data held.
    if (r.rhigh_on && TCP_SEQ_GT(end, r.rhigh)) r.rooo += std::min(len, end - r.rhigh);
  }
  if (!r.rhigh_on || TCP_SEQ_GT(end, r.rhigh)) r.rhigh = end;
  r.rhigh_on = 1;
}

// The receiver's round trip: the time one announced window takes to
// arrive, at least a round trip. The least sample of the last ten seconds
// is the nearest, as for the sender's; a path that grew longer (a tunnel
// that roamed) is seen again after that.
void TimeRoundTrip(struct tcp_pcb* pcb, u32_t now) {
  auto& r = pcb->qs_rcv;
  if (r.rrtt_on && static_cast<int32_t>(r.rarrived - r.rrtt_seq) >= 0) {
    const u32_t sample = std::max<u32_t>(1, now - r.rrtt_from_us);
    if (r.rrtt_us == 0 || sample < r.rrtt_us || now - r.rrtt_at_us > kMinRttUs) {
      r.rrtt_us = sample;
      r.rrtt_at_us = now;
    }
    r.rrtt_on = 0;
  }
  if (!r.rrtt_on) {
    r.rrtt_on = 1;
    r.rrtt_seq = r.rarrived + std::max<u32_t>(pcb->rcv_ann_wnd, pcb->mss);
    r.rrtt_from_us = now;
  }
}

// Once a round trip (the receiver's, or our own data's, such as the request
// before a download, whichever is less), the window grows to what arrived.
void GrowWindow(struct tcp_pcb* pcb, u32_t now) {
  auto& r = pcb->qs_rcv;
  const auto& s = pcb->qs;
  u32_t rtt = r.rrtt_us;
  if (s.min_rtt_us != 0 && (rtt == 0 || s.min_rtt_us < rtt)) rtt = s.min_rtt_us;
  if (r.rspace_us == 0) {
    r.rspace_us = now;
    r.rspace_seq = r.rarrived;
    r.rspace = 10u * pcb->mss;
    return;
  }
  const u32_t elapsed = now - r.rspace_us;
  if (rtt == 0 || elapsed < rtt) return;
  // What arrived per round trip over this count, and the lesser of it and
  // the previous count's: a batch of datagrams that waited in a socket
  // arrives at once, and one such burst must not open the window for good.
  const u32_t arrived = static_cast<u32_t>(
      std::min<uint64_t>(uint64_t(r.rarrived - r.rspace_seq) * rtt / elapsed, TCP_WND));
  const u32_t steady = std::min(arrived, r.rprev);
  r.rprev = arrived;
  r.rspace_us = now;
  r.rspace_seq = r.rarrived;
  if (steady <= r.rspace) return;
  uint64_t win = 2ull * steady + 16ull * pcb->mss;
  win += win * std::min(steady - r.rspace, r.rspace) / r.rspace;  // at most twice
  r.rspace = steady;
  r.rwin = static_cast<u32_t>(std::max<uint64_t>(Rwin(r), std::min<uint64_t>(win, TCP_WND)));
}

}  // namespace
}  // namespace netstack

extern "C" {

u32_t qs_tcp_rcv_window(struct tcp_pcb* pcb) {
  auto& r = pcb->qs_rcv;
  const u32_t base = netstack::Rwin(r);
  if (pcb->ooseq == nullptr || !r.rhigh_on || !TCP_SEQ_GT(r.rhigh, pcb->rcv_nxt)) {
    r.rooo = 0;
    return base;
  }
  // What lwIP took from its out-of-order queue since is no longer held there.
  if (TCP_SEQ_GT(pcb->rcv_nxt, r.rexpect)) {
    r.rooo -= std::min(r.rooo, pcb->rcv_nxt - r.rexpect);
    r.rexpect = pcb->rcv_nxt;
  }
  // The window bounds what is in flight, and data held beyond a few lost
  // segments is not: a hole waiting for its resend must not stall a sender
  // on a lossy path. Where most of that stretch is missing, a queue
  // overflowed, and the window stays put so that it drains.
  const u32_t held = r.rhigh - pcb->rcv_nxt;
  const u32_t missing = held > r.rooo ? held - r.rooo : 0;
  if (uint64_t(missing) * 8 > held) return base;
  return std::min<u32_t>(base + held, TCP_WND);
}

void qs_tcp_rcv_data(struct tcp_pcb* pcb, u32_t seqno, u32_t len) {
  const u32_t now = static_cast<u32_t>(netstack::NowUs());
  netstack::NoteHeld(pcb, seqno, len);
  // Counted as segments arrive, in order or not: the in-order edge leaps
  // over all that waited behind a hole once it is filled, and that is no rate.
  pcb->qs_rcv.rarrived += len;
  netstack::TimeRoundTrip(pcb, now);
  netstack::GrowWindow(pcb, now);
}

}  // extern "C"
