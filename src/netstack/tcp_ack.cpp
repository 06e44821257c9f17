// Delayed ACKs: when the receiver acknowledges in-order data, in place of
// lwIP's rule (patch 07 hands the decision here). A tunnel server pays as
// much for an ACK as for a data packet, and a single-threaded one is what
// limits a transfer; yet an ACK held long stalls a sender that waits for it.
#include "netstack/tcp_hooks.h"

namespace netstack {
namespace {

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

}  // namespace

Waiting acks{.fire = [](struct tcp_pcb* pcb) {
  auto& r = pcb->qs_rcv;
  r.ack_timed = 0;
  if (!Live(pcb) || !(pcb->flags & TF_ACK_DELAY)) return;
  // Queued for an earlier delayed ACK that has left since: this one's turn comes later.
  const Micros now = NowUs();
  const int64_t left = Ahead(r.ack_first_us + static_cast<u32_t>(kAckDelayUs), now);
  if (left > 0) {
    r.ack_timed = 1;
    acks.Add(pcb, now + static_cast<Micros>(left));
    return;
  }
  tcp_ack_now(pcb);
  tcp_output(pcb);
}};

}  // namespace netstack

extern "C" {

void qs_tcp_ack(struct tcp_pcb* pcb) {
  using namespace netstack;
  auto& r = pcb->qs_rcv;
  // Without the loop's timer (a stack not running), lwIP's rule: every second segment.
  const bool timed = acks.timer != nullptr;
  if (!(pcb->flags & TF_ACK_DELAY)) {
    tcp_set_flags(pcb, TF_ACK_DELAY);
    r.ack_segs = 1;
    r.ack_first_us = static_cast<u32_t>(NowUs());
    if (timed && !r.ack_timed) {
      r.ack_timed = 1;
      acks.Add(pcb, NowUs() + kAckDelayUs);
    }
    return;
  }
  const bool quick = !timed || r.quick_acks < kQuickAcks;
  if (++r.ack_segs >= (quick ? 2 : kAckEvery)) {
    tcp_clear_flags(pcb, TF_ACK_DELAY);
    tcp_ack_now(pcb);
    r.ack_segs = 0;
    if (r.quick_acks < kQuickAcks) r.quick_acks++;
  }
}

}  // extern "C"
