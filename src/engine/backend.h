// What every tunnel offers the engine, and how the engine starts one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/log.h"
#include "base/stream.h"
#include "engine/spec.h"

namespace engine {

struct Stats {
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  int64_t LastActive = 0;  // Unix seconds
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Stops the tunnel; safe to call more than once and after it ended.
  virtual void Close() = 0;
  // Opens an outbound connection through the tunnel.
  virtual boost::asio::awaitable<base::Result<base::StreamPtr>> Dial(base::Context ctx, std::string network,
                                                                     std::string addr) = 0;
  // Fires when the tunnel has ended, by itself or through Close.
  virtual std::shared_ptr<base::Signal> Done() = 0;
  // Why the tunnel ended; read after Done has fired.
  virtual base::Error Err() = 0;
  virtual engine::Stats Stats() = 0;
  // The machine slept: the server may have forgotten the tunnel while this
  // process believed no time passed. Confirms the tunnel soon, or ends it
  // so that it is rebuilt.
  virtual void Check() = 0;
};

using BackendPtr = std::shared_ptr<Backend>;

// Starts one tunnel of a kind for a definition whose nested record for that
// kind is present. Yields a back-end only on success.
using Starter = std::function<boost::asio::awaitable<base::Result<BackendPtr>>(base::Context, Spec, base::LogFunc)>;

struct Starters {
  Starter wireguard;
  Starter openvpn;
};

}  // namespace engine
