// A profile's server list (remote lines, <connection> blocks, remote-random
// and friends) into the order one start tries it, with and without the
// definition's server, a remembered preference and random draws.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "ovpn/config.h"
#include "ovpn/remotes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Certificates are beside the point here: a login stands in for them.
  auto cfg = ovpn::ParseOVPN(std::string(text) + "\nauth-user-pass\n<ca>\nx\n</ca>\n");
  if (!cfg.ok()) {
    if (cfg.error().Kind() != base::ErrorKind::Config) __builtin_trap();
    return 0;
  }
  uint64_t draw = size;
  ovpn::RemotePlanInput in;
  in.random = [&] { return draw = draw * 6364136223846793005ull + 1442695040888963407ull; };
  if (!cfg->Remotes.empty()) in.preferred = cfg->Remotes.back().Text();
  size_t usable = 0;
  for (const auto& r : cfg->Remotes) {
    boost::system::error_code ec;
    const bool v6 = boost::asio::ip::make_address(r.Host, ec).is_v6() && !ec;
    usable += r.Kind() == ovpn::Link::TCP || (r.Kind() == ovpn::Link::UDP && !v6);
  }
  for (int round = 0; round < 3; round++) {
    if (round == 1) in.port = 443;
    if (round == 2) in.remote = "vpn.example";
    auto plan = ovpn::PlanRemotes(*cfg, in, [](const std::string&) {});
    const size_t want = round == 2 ? 1 : usable;
    if (!plan.ok()) {
      if (want != 0 || plan.error().Kind() != base::ErrorKind::Config) __builtin_trap();
      continue;
    }
    if (plan->size() != want) __builtin_trap();
    for (const auto& p : *plan) {
      if (p.entry.Kind() == ovpn::Link::None || p.host.empty() || p.entry.Port <= 0 || p.entry.Port > 65535) __builtin_trap();
      if (round >= 1 && p.entry.Port != 443) __builtin_trap();
    }
  }
  return 0;
}
