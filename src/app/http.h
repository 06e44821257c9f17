// The HTTP/1.1 side of the control API: connections, limits, deadlines,
// 100-continue and lingering close. What a request means is the handler's.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "base/async.h"
#include "base/net.h"

namespace app {

// A request line and a few short headers, a bearer token among them: a
// general web server's megabyte would only serve a flood.
inline constexpr size_t kHttpHeaderLimit = 16 * 1024;
// What a handler gets of a body at most; the rest is read and dropped (up to
// a point) so that the connection can answer.
inline constexpr size_t kHttpBodyLimit = 1 << 20;

struct HttpLimits {
  // How long a client may take to send a request's header, then its body.
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds bodyTimeout{30000};
  // How long an answer may take to leave: a client that reads nothing loses
  // its connection.
  std::chrono::milliseconds writeTimeout{10000};
  // Connections served at once; the next one is answered 503 and closed.
  int maxConnections = 64;
};

struct HttpReply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  std::string contentType = "application/json";
  std::string body;
  std::string allow;  // the Allow header, when set
  bool nosniff = false;
};

struct HttpRequest {
  boost::beast::http::verb method;
  std::string_view target;
  std::string_view origin;         // the Origin header's value, empty when absent
  std::string_view authorization;  // the first Authorization header's value
};

class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Decides on the header alone: a reply here is sent without reading the
  // request's body.
  virtual std::optional<HttpReply> Screen(const HttpRequest& req) = 0;
  // Answers a request; `client` ends when the client goes away.
  virtual boost::asio::awaitable<HttpReply> Handle(HttpRequest req, std::string body, base::Context client) = 0;
};

// Serves HTTP/1.1 on `listener` until it is closed; every connection runs
// in a task of its own.
void ServeHttp(boost::asio::any_io_executor ex, base::tcp::acceptor listener, std::shared_ptr<HttpHandler> handler,
               HttpLimits limits);

}  // namespace app
