// Loss repair from the peer's SACK blocks. lwIP alone sends one hole again
// per round trip (NewReno), or waits for a time-out; a tunnel's shallow
// queues lose several segments at once, and a long path pays a round trip
// for each. Here the segments the blocks cover are marked, and in recovery
// every hole below the highest block goes again within one round trip,
// paced like new data and ahead of it. A hole lost again goes once more
// rather than waiting for a time-out.
#include <algorithm>

#include "netstack/tcp_hooks.h"

namespace netstack {

// Holes sent again, looked at once more when they would count as lost
// again (qs_tcp_resend_holes).
Waiting holes{.fire = [](struct tcp_pcb* pcb) {
  pcb->qs.hole_timed = 0;
  if (!Live(pcb) || !(pcb->flags & TF_INFR)) return;
  qs_tcp_resend_holes(pcb);
  tcp_output(pcb);
}};

namespace {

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
}  // namespace netstack

using netstack::NowUs;

extern "C" {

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

}  // extern "C"
