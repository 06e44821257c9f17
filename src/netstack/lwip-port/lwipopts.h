/* lwIP options for the engine's userspace stacks: one single-threaded lwIP
 * (NO_SYS, raw API) driven from the event loop, one netif per tunnel. */
#ifndef QS_LWIPOPTS_H
#define QS_LWIPOPTS_H

#define NO_SYS                      1
#define SYS_LIGHTWEIGHT_PROT        0
#define LWIP_TIMERS                 1
#define LWIP_SOCKET                 0
/* Outgoing connections share local ports across destinations (see Dial). */
#define SO_REUSE                    1
#define LWIP_NETCONN                0
#define LWIP_NETIF_API              0

/* Memory: everything from the C heap, no fixed pools, no connection limit. */
#define MEM_LIBC_MALLOC             1
#define MEMP_MEM_MALLOC             1
#define MEM_ALIGNMENT               8
#define MEMP_NUM_SYS_TIMEOUT        16
/* Packets from the tunnel are custom pbufs, so the stack counts what it holds. */
#define LWIP_SUPPORT_CUSTOM_PBUF    1

#define LWIP_IPV4                   1
#define LWIP_IPV6                   1
#define IP_FORWARD                  0
#define IP_REASSEMBLY               1
#define IP_FRAG                     1
#define LWIP_IPV6_FRAG              1
#define LWIP_IPV6_REASS             1
#define IPV6_FRAG_COPYHEADER        1
#define LWIP_IPV6_AUTOCONFIG        0
#define LWIP_IPV6_MLD               0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_QUEUEING           0
#define LWIP_IPV6_DHCP6             0
#define LWIP_ICMP                   1
#define LWIP_ICMP6                  1
#define LWIP_RAW                    0
#define LWIP_ARP                    0
#define LWIP_ETHERNET               0
#define LWIP_DHCP                   0
#define LWIP_AUTOIP                 0
#define LWIP_IGMP                   0
#define LWIP_DNS                    0   /* resolution goes through each stack's own servers */
#define LWIP_SINGLE_NETIF           0
#define LWIP_HAVE_LOOPIF            0
#define LWIP_NETIF_LOOPBACK         0

#define LWIP_UDP                    1
#define LWIP_TCP                    1
#define LWIP_CALLBACK_API           1
#define LWIP_TCP_KEEPALIVE          1
#define TCP_QUEUE_OOSEQ             1
/* Out of order, a connection keeps at most a window's bytes and 4096
 * segments: a window lost at its start and full-sized segments (MSS 1024 or
 * more) still fit, while one-byte segments cannot pile up, nor make lwIP's
 * walks over the queue long (each arrival walks it). The stack's budget
 * (Options::budget) bounds all connections together. */
#define TCP_OOSEQ_MAX_BYTES         TCP_WND
#define TCP_OOSEQ_MAX_PBUFS         4096
#define LWIP_TCP_SACK_OUT           1
#define TCP_LISTEN_BACKLOG          1

/* Windows of 4 MiB with scaling, so one connection carries 80 MB/s at 50 ms
 * of round trip; memory is taken only as data waits. The MSS announced
 * follows the netif's MTU. */
#define TCP_MSS                     1460
#define LWIP_WND_SCALE              1
#define TCP_RCV_SCALE               7
#define TCP_WND                     (4 * 1024 * 1024)
#define TCP_SND_BUF                 (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN            ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT                32768
#define TCP_SNDQUEUELOWAT           (TCP_SND_QUEUELEN / 2)
#define TCP_OVERSIZE                TCP_MSS
#define TCP_CALCULATE_EFF_SEND_MSS  1
#define TCP_WND_UPDATE_THRESHOLD    (TCP_WND / 8)
/* TIME_WAIT lasts 2 * TCP_MSL = 60 s, as on Linux. */
#define TCP_MSL                     30000UL
/* Retransmission time-outs are counted in ticks of twice this interval. */
#define TCP_TMR_INTERVAL            25

#define LWIP_CHECKSUM_ON_COPY       1
#define LWIP_STATS                  0
#define LWIP_STATS_DISPLAY          0
#define PPP_SUPPORT                 0

/* Replies made without a PCB (resets, ICMP) leave through the netif the
 * packet they answer came in on, never through another tunnel. */
#ifdef __cplusplus
extern "C" {
#endif
struct netif;
struct ip4_addr;
struct ip6_addr;
struct netif *qs_route_ip4(const struct ip4_addr *src, const struct ip4_addr *dest);
struct netif *qs_route_ip6(const struct ip6_addr *src, const struct ip6_addr *dest);
#ifdef __cplusplus
}
#endif
/* Unpredictable initial sequence numbers and first local port. */
#ifdef __cplusplus
extern "C" {
#endif
unsigned int qs_tcp_isn(void);
#ifdef __cplusplus
}
#endif
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) qs_tcp_isn()
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) qs_route_ip4(src, dest)
#define LWIP_HOOK_IP6_ROUTE(src, dest)     qs_route_ip6(src, dest)

#endif
