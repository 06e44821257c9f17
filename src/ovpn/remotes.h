// The servers one start tries, in the order it tries them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "ovpn/config.h"

namespace ovpn {

struct RemotePlanInput {
  // The definition's server and port, which replace the profile's.
  std::string remote;
  int64_t port = 0;
  // The server that answered last time ("host:port (proto)" of the
  // profile's entry): tried first.
  std::string preferred;
  // Draws for remote-random and remote-random-hostname; tests fix them.
  std::function<uint64_t()> random;
};

struct PlannedRemote {
  RemoteEntry entry;  // as the profile (or definition) names it
  std::string host;   // what is resolved: the name, perhaps with a random label
};

// The usable servers in order. A server of a protocol this client cannot
// speak is left out with a log line; none at all is a CONFIG error.
base::Result<std::vector<PlannedRemote>> PlanRemotes(const Config& cfg, const RemotePlanInput& in,
                                                     const base::LogFunc& log);

// Whether a start that failed on one server goes on to the next: not for
// a refused login or a profile error, which every server would repeat.
bool TryNextRemote(const base::Error& e);

}  // namespace ovpn
