#include "ovpn/remotes.h"

#include <algorithm>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace ovpn {

namespace {

// The host as an address, when it is one rather than a name.
std::optional<boost::asio::ip::address> Address(const std::string& host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

base::Result<std::vector<PlannedRemote>> PlanRemotes(const Config& cfg, const RemotePlanInput& in,
                                                     const base::LogFunc& log) {
  std::vector<RemoteEntry> entries;
  if (!in.remote.empty()) {
    // The definition names the server: the profile's list gives at most
    // the port, from its first server this client can reach.
    RemoteEntry e{in.remote, cfg.Port, cfg.Proto};
    for (const auto& r : cfg.Remotes)
      if (r.Kind() != Link::None) {
        e.Port = r.Port;
        e.Proto = r.Proto;
        break;
      }
    entries.push_back(std::move(e));
  } else {
    for (const auto& r : cfg.Remotes) {
      auto a = Address(r.Host);
      const Link kind = r.Kind();
      if (kind == Link::TCP || (kind == Link::UDP && !(a && a->is_v6()))) {
        entries.push_back(r);
      } else if (log) {
        log(fmt::format("skipping remote {}: {}", r.Text(),
                        kind == Link::UDP || r.Proto == "udp6" ? "only UDP over IPv4 is supported yet"
                                                               : "a client cannot speak this protocol"));
      }
    }
  }
  if (entries.empty()) {
    return base::Error::Of(base::ErrorKind::Config, cfg.Remotes.empty()
                                                        ? "the profile names no remote server"
                                                        : "no server of the profile is reachable over UDP (IPv4) or TCP");
  }
  if (in.port != 0)
    for (auto& e : entries) e.Port = in.port;

  if (cfg.RemoteRandom && entries.size() > 1 && in.random) {
    for (size_t i = entries.size() - 1; i > 0; i--) std::swap(entries[i], entries[in.random() % (i + 1)]);
  }
  if (!in.preferred.empty()) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.Text() == in.preferred; });
    if (it != entries.end()) std::rotate(entries.begin(), it, it + 1);
  }

  std::vector<PlannedRemote> out;
  for (auto& e : entries) {
    std::string host = e.Host;
    // A fresh label in front of a name defeats DNS caches between the
    // client and the provider's servers; an address has no name to change.
    if (cfg.RemoteRandomHostname && in.random && !Address(host)) {
      uint64_t r = in.random();
      host = fmt::format("{:012x}.{}", r & 0xFFFFFFFFFFFFull, host);
    }
    out.push_back(PlannedRemote{std::move(e), std::move(host)});
  }
  return out;
}

bool TryNextRemote(const base::Error& e) {
  auto k = e.Kind();
  return k != base::ErrorKind::Config && k != base::ErrorKind::AuthFailed && !e.Is(base::ErrAuthFailed());
}

}  // namespace ovpn
