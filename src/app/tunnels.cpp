#include "app/tunnels.h"

namespace app {

// No back-end is built in yet: the engine answers a start of either kind
// with an error naming the kind.
engine::Starters TunnelStarters() { return {}; }

}  // namespace app
