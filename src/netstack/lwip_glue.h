// Internal: conversions between lwIP and Asio types, and lwIP's headers.
#pragma once

#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "netstack/netstack.h"

extern "C" {
#include "lwip/err.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
}

namespace netstack {

inline ip_addr_t ToLwip(const boost::asio::ip::address& a) {
  ip_addr_t out;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    uint32_t w;
    std::memcpy(&w, b.data(), 4);
    ip_addr_set_ip4_u32_val(out, w);
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
  } else {
    auto b = a.to_v6().to_bytes();
    uint32_t w[4];
    std::memcpy(w, b.data(), 16);
    IP_ADDR6(&out, w[0], w[1], w[2], w[3]);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  }
  return out;
}

// An empty buffer for `capacity` bytes, counted in the stack's held bytes
// until freed (even after the stack's end).
struct pbuf* NewHeldBuffer(Stack::Holding* holding, u16_t capacity);
// The bytes a pbuf chain keeps allocated: for the tunnel's packets, all of
// each packet, whatever part of it the pbuf shows.
size_t Footprint(const struct pbuf* p);

struct Stack::Impl {
  struct netif nif {};
  bool added = false;
  static err_t Init(struct netif* n);
  static err_t Output(struct netif* n, struct pbuf* p);
  static err_t OutputV4(struct netif* n, struct pbuf* p, const ip4_addr_t*) { return Output(n, p); }
  static err_t OutputV6(struct netif* n, struct pbuf* p, const ip6_addr_t*) { return Output(n, p); }
};

// The system's words for lwIP's errors.
inline const char* Reason(err_t e) {
  switch (e) {
    case ERR_RST: return "connection refused";
    case ERR_ABRT: return "connection timed out";
    case ERR_RTE: return "network is unreachable";
    case ERR_USE: return "address already in use";
    case ERR_BUF: return "no free local ports";
    case ERR_MEM: return "cannot allocate memory";
    case ERR_CLSD: return "connection closed";
    case ERR_CONN: return "socket is not connected";
    case ERR_VAL: return "invalid argument";
    default: return "network error";
  }
}

}  // namespace netstack
