/* The engine's side of lwIP's TCP: as a sender, pacing (tcp_pacer.cpp),
 * round trips timed in microseconds and a model of the path, after BBR,
 * that sets the window and the pace (tcp_rate.cpp), and loss repair from
 * SACK blocks (tcp_sack.cpp); as a receiver, delayed ACKs (tcp_ack.cpp) and
 * the window announced (tcp_rwnd.cpp), all in src/netstack.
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
  u8_t hole_timed;   /* a look at holes sent again is scheduled */
  u32_t burst_until_us; /* segments due up to then leave with the one that opened the burst */
  u32_t high_sacked; /* highest sequence number the peer reported holding */
  /* The path model: delivery counts and rate samples, rounds, the best
   * rate of each of the last rounds (bytes/s), the least round trip. */
  u32_t cwnd;              /* the window the model sets (bytes) */
  u32_t delivered;         /* bytes delivered so far (wrapping) */
  u32_t delivered_us;      /* when that count last grew */
  u32_t first_sent_us;     /* when the segment the next sample runs from left */
  u32_t acked_now;         /* delivered by the ACK being processed */
  u8_t have_sample;
  u8_t app_limited;        /* samples up to app_limited_until say little */
  u8_t mode;
  u8_t cycle;
  struct {
    u32_t sent_us, delivered, delivered_us, first_us;
    u8_t again;
  } sample;                /* this ACK's: the last-sent segment delivered */
  u32_t app_limited_until;
  u32_t round_delivered;
  u32_t round_lost;        /* bytes sent again as holes in this round */
  u32_t rounds;
  u32_t bw[10];
  u32_t min_rtt_us;
  u32_t min_rtt_at_us;
  u32_t full_bw;
  u8_t full_rounds;
  u8_t filled;             /* the pipe was found full once */
  u32_t cycle_at_us;
  u32_t probe_rtt_until_us;
  u32_t probe_rtt_round;
};

struct qs_tcp_receiver {
  u8_t ack_segs;     /* in-order segments not yet acknowledged */
  u8_t ack_timed;    /* a flush of the delayed ACK is scheduled */
  u8_t quick_acks;   /* ACKs sent at lwIP's pace so far (the start of a connection) */
  u32_t ack_first_us; /* when the first segment the delayed ACK covers came */
  /* The receive window: as much as the path delivers in a round trip, with
   * room to grow, so a sender cannot overfill the queues of a short path. */
  u32_t rwin;              /* the most the window announces; 0: the initial */
  u32_t rspace;            /* the most bytes that arrived in one round trip */
  u32_t rprev;             /* what arrived in the last round trip counted */
  u32_t rarrived;          /* data bytes that arrived (wrapping) */
  u32_t rspace_seq;        /* rarrived when the current round trip's count began */
  u32_t rspace_us;         /* and when; 0: not begun */
  u32_t rrtt_us;           /* the receiver's round trip (least sample); 0 until timed */
  u32_t rrtt_seq;          /* the sample being timed ends once rarrived passes this */
  u32_t rrtt_from_us;
  u32_t rrtt_at_us;        /* when rrtt_us was taken */
  u8_t rrtt_on;
  u8_t rhigh_on;
  u32_t rhigh;             /* the end of the highest data that arrived */
  u32_t rooo;              /* bytes held out of order (about) */
  u32_t rexpect;           /* rcv_nxt after the last in-order segment alone */
};

/* Segment flags beside lwIP's own TF_SEG_* */
#define QS_SEG_AGAIN 0x20U  /* sent more than once */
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
/* The sender's clock, microseconds (wrapping). */
u32_t qs_tcp_now_us(void);
void qs_tcp_rtt_sample(struct tcp_pcb *pcb);
/* A fast retransmit: the new slow-start threshold. */
u32_t qs_tcp_on_loss(struct tcp_pcb *pcb);
/* Fast recovery has ended: the window it leaves. */
void qs_tcp_recovery_end(struct tcp_pcb *pcb);
/* A segment leaves (again); one is delivered (acknowledged, or reported
 * held); an ACK has been processed. */
void qs_tcp_on_send(struct tcp_pcb *pcb, struct tcp_seg *seg);
void qs_tcp_delivered(struct tcp_pcb *pcb, struct tcp_seg *seg);
void qs_tcp_ack_end(struct tcp_pcb *pcb);
void qs_tcp_freed(struct tcp_pcb *pcb);
/* The most the receive window may announce now (and the count of data
 * held out of order, brought up to date). */
u32_t qs_tcp_rcv_window(struct tcp_pcb *pcb);
/* A data segment arrived, in order or not: time the round trip, grow the
 * window. */
void qs_tcp_rcv_data(struct tcp_pcb *pcb, u32_t seqno, u32_t len);
/* Whether a segment out of order may be queued: not once the stack it
 * arrived on holds more than its budget. */
int qs_tcp_ooseq_admit(struct tcp_pcb *pcb);
/* In-order data arrived: acknowledge it now or soon. */
void qs_tcp_ack(struct tcp_pcb *pcb);
/* Marks what `n` SACK blocks cover; nonzero when that shows a loss. */
int qs_tcp_on_sack(struct tcp_pcb *pcb, u8_t n, const u32_t *edges);
void qs_tcp_recovery_start(struct tcp_pcb *pcb);
/* In recovery: every hole below the highest SACK block goes again, and
 * again when still missing a round trip and a quarter later (a timer looks
 * when no ACK comes). */
void qs_tcp_resend_holes(struct tcp_pcb *pcb);

#ifdef __cplusplus
}
#endif

#endif
