// DNS answers as they arrive from a tunnel's server, and the query built from
// a client's host name.
#include <string_view>

#include "netstack/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The answer's own id is what a query would have asked for: the parser
  // then goes past its first check.
  uint16_t id = static_cast<uint16_t>((data[0] << 8) | data[1]);
  uint16_t qtype = (data[size - 1] & 1) ? netstack::dns::kAAAA : netstack::dns::kA;
  auto a = netstack::dns::ParseResponse(std::span<const uint8_t>(data, size), id, qtype);
  (void)a;
  std::string_view name(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300));
  (void)netstack::dns::BuildQuery(id, name, qtype);
  return 0;
}
