// The control API: a token guard in front of seven routes, each a thin
// layer over one engine operation, served by the HTTP transport.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/http.h"
#include "engine/engine.h"

namespace app {

struct ApiConfig {
  std::string authorization;  // "Bearer " + token
  std::string version;
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds bodyTimeout{30000};
  std::chrono::milliseconds writeTimeout{10000};
  int maxConnections = 64;
};

// Serves the API on `listener` until the listener fails.
void ServeApi(boost::asio::any_io_executor ex, base::tcp::acceptor listener, engine::Engine& eng, ApiConfig cfg);

// The routes, and what the router makes of a request target: a route and
// its percent-decoded id, BadRequest for a malformed escape, None otherwise.
enum class Route { None, BadRequest, Health, List, Tunnel, Wake, Sleep };
struct Match {
  Route route = Route::None;
  std::string id;
};
Match MatchTarget(std::string_view target);

// The guard: no browser origin, and exactly the expected authorization.
bool Guard(std::string_view origin, std::string_view authorization, std::string_view expected);

// Constant-time comparison: no early exit on the first differing byte (the
// length is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace app
