// The loopback control API: a token guard in front of seven routes, each a
// thin layer over one engine operation.
#pragma once

#include <chrono>
#include <string>

#include "base/net.h"
#include "engine/engine.h"

namespace app {

struct ApiConfig {
  std::string authorization;  // "Bearer " + token
  std::string version;
  // How long a client may take to send a request's header, then its body.
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds bodyTimeout{30000};
  // Connections served at once; the next one is answered 503 and closed.
  int maxConnections = 64;
};

// Serves the API on `listener` until the listener fails; every client
// connection runs in a task of its own.
void ServeApi(boost::asio::any_io_executor ex, base::tcp::acceptor listener, engine::Engine& eng, ApiConfig cfg);

// Constant-time comparison: no early exit on the first differing byte (the
// length is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace app
