#include "app/tunnels.h"

#include "tunnel/wireguard.h"

namespace app {

// OpenVPN is not built in yet: the engine answers a start of that kind with
// an error naming it.
engine::Starters TunnelStarters() {
  engine::Starters s;
  s.wireguard = [](base::Context ctx, engine::Spec spec, engine::ProxyLog log) {
    return tunnel::StartWireGuardTunnel(std::move(ctx), std::move(spec), std::move(log));
  };
  return s;
}

}  // namespace app
