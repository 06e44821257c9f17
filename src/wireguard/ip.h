// What the device reads of the IP packets it carries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace wireguard {

// The source (or destination) address of an IP packet.
inline std::optional<boost::asio::ip::address> PacketAddress(const uint8_t* p, size_t n, bool source) {
  namespace ip = boost::asio::ip;
  if (n >= 20 && (p[0] >> 4) == 4) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), p + (source ? 12 : 16), 4);
    return ip::address_v4(b);
  }
  if (n >= 40 && (p[0] >> 4) == 6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), p + (source ? 8 : 24), 16);
    return ip::address_v6(b);
  }
  return std::nullopt;
}

}  // namespace wireguard
