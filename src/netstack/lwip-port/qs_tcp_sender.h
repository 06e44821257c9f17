/* The engine's side of lwIP's TCP sender (src/netstack/tcp_sender.cpp):
 * pacing, round trips timed in microseconds, and CUBIC congestion control.
 * The lwIP patches call these hooks; the state lives in each tcp_pcb. */
#ifndef QS_TCP_SENDER_H
#define QS_TCP_SENDER_H

#include "lwip/arch.h"
#include "lwip/err.h"

#ifdef __cplusplus
extern "C" {
#endif

struct tcp_pcb;

struct qs_tcp_sender {
  u32_t srtt_us;     /* smoothed round trip; 0 until measured */
  u32_t rtt_from_us; /* when the segment being timed left */
  u32_t pace_at_us;  /* the next segment may leave from then */
  u8_t waiting;      /* a wake-up is scheduled */
  u8_t in_epoch;     /* a CUBIC growth epoch is running */
  u32_t epoch_us;    /* when it began */
  u32_t k_us;        /* time from its start back to the last loss's window */
  u32_t origin;      /* the window (bytes) the curve levels off at */
  u32_t w_max;       /* window at the last loss */
  u32_t w_est;       /* what Reno would have by now (bytes) */
  u32_t high_sacked; /* highest sequence number the peer reported holding */
};

/* Segment flags beside lwIP's own TF_SEG_* */
#define QS_SEG_SACKED 0x40U /* the peer holds it */
#define QS_SEG_RESENT 0x80U /* sent again in this recovery */

struct tcp_seg;

/* Whether a segment of `len` bytes may leave now; if not, tcp_output is
 * called again when it may. A segment sent again is never held: lwIP keeps
 * it at the head of unsent, where new data must not join it. */
int qs_tcp_may_send(struct tcp_pcb *pcb, u32_t len, int again);
/* lwIP's (patched in): sends a segment of unacked again where it stands. */
err_t qs_tcp_output_unacked(struct tcp_pcb *pcb, struct tcp_seg *seg);
void qs_tcp_rtt_start(struct tcp_pcb *pcb);
void qs_tcp_rtt_sample(struct tcp_pcb *pcb);
/* New data acknowledged outside loss recovery: grow the window. */
void qs_tcp_on_ack(struct tcp_pcb *pcb, u32_t acked);
/* A loss (fast retransmit or time-out): the new slow-start threshold. */
u32_t qs_tcp_on_loss(struct tcp_pcb *pcb);
void qs_tcp_freed(struct tcp_pcb *pcb);
/* Marks what `n` SACK blocks cover; nonzero when that shows a loss. */
int qs_tcp_on_sack(struct tcp_pcb *pcb, u8_t n, const u32_t *edges);
void qs_tcp_recovery_start(struct tcp_pcb *pcb);
/* In recovery: every hole below the highest SACK block goes again, once. */
void qs_tcp_resend_holes(struct tcp_pcb *pcb);

#ifdef __cplusplus
}
#endif

#endif
