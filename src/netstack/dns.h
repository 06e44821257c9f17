// Internal: DNS messages, just enough to ask for A and AAAA records.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error.h"
#include "netstack/netstack.h"

namespace netstack::dns {

inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kAAAA = 28;

base::Result<Packet> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);

struct Answer {
  bool valid = false;  // a response to this query
  int rcode = 0;
  std::vector<boost::asio::ip::address> addrs;  // records of the asked type
};
Answer ParseResponse(std::span<const uint8_t> msg, uint16_t id, uint16_t qtype);

}  // namespace netstack::dns
