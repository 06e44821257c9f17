/*
 * Fills the engine's starters with one lambda per tunnel kind, each passing its context, spec and
 * log function on by move to the tunnel's start function.
 */
#include "app/tunnels.h"

#include "tunnel/openvpn.h"
#include "tunnel/wireguard.h"

namespace app {

engine::Starters TunnelStarters() {
  engine::Starters s;
  s.wireguard = [](base::Context ctx, engine::Spec spec, base::LogFunc log) {
    return tunnel::StartWireGuardTunnel(std::move(ctx), std::move(spec), std::move(log));
  };
  s.openvpn = [](base::Context ctx, engine::Spec spec, base::LogFunc log) {
    return tunnel::StartOpenVPNTunnel(std::move(ctx), std::move(spec), std::move(log));
  };
  return s;
}

}  // namespace app
