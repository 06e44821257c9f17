// The tunnel kinds this build can start.
#pragma once

#include "engine/backend.h"

namespace app {

engine::Starters TunnelStarters();

}  // namespace app
