#include "app/http.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "base/json_writer.h"
#include "engine/spec.h"

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr size_t kBodyLimit = kApiBodyLimit;
constexpr size_t kDiscardLimit = 256 * 1024;  // read past the limit to keep the connection
constexpr size_t kHeaderLimit = kApiHeaderLimit;
constexpr auto kEngineDeadline = 45s;

struct Reply {
  http::status status = http::status::ok;
  std::string contentType = "application/json";
  std::string body;
  std::string allow;
  bool nosniff = false;
};

Reply Json(http::status st, std::string json) {
  Reply r;
  r.status = st;
  r.body = std::move(json);
  r.body += '\n';
  return r;
}

Reply Text(http::status st, std::string text) {
  Reply r;
  r.status = st;
  r.contentType = "text/plain; charset=utf-8";
  r.nosniff = true;
  r.body = std::move(text);
  return r;
}

std::string CodeBody(std::string_view code) {
  base::JsonWriter w;
  w.BeginObject().Key("code").String(code).EndObject();
  return w.take();
}

std::string FailureBody(const base::Error& err, const engine::Status& st) {
  base::JsonWriter w;
  w.BeginObject().Key("code").String(engine::ErrorCode(err)).Key("error").String(err.Message()).Key("status");
  engine::WriteStatus(w, st);
  w.EndObject();
  return w.take();
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; nullopt when an escape is malformed.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Match MatchPath(const std::vector<std::string>& seg) {
  if (seg.size() == 1 && seg[0] == "health") return {Route::Health, ""};
  if (seg.size() == 1 && seg[0] == "tunnels") return {Route::List, ""};
  if (seg.size() >= 2 && seg[0] == "tunnels" && !seg[1].empty()) {
    if (seg.size() == 2) return {Route::Tunnel, seg[1]};
    if (seg.size() == 3 && seg[2] == "wake") return {Route::Wake, seg[1]};
    if (seg.size() == 3 && seg[2] == "sleep") return {Route::Sleep, seg[1]};
  }
  return {};
}

}  // namespace

Match MatchTarget(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] != '/') return {};
  std::vector<std::string> seg;
  size_t start = 1;
  while (true) {
    auto slash = path.find('/', start);
    auto s = Unescape(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (!s) return {Route::BadRequest, ""};
    seg.push_back(std::move(*s));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return MatchPath(seg);
}

bool Guard(std::string_view origin, std::string_view authorization, std::string_view expected) {
  return origin.empty() && ConstantTimeEqual(authorization, expected);
}

namespace {

// Methods a route answers, sorted as the Allow header lists them.
std::vector<std::string> Allowed(Route r) {
  switch (r) {
    case Route::Health:
    case Route::List: return {"GET", "HEAD"};
    case Route::Tunnel: return {"DELETE", "GET", "HEAD", "PUT"};
    case Route::Wake:
    case Route::Sleep: return {"POST"};
    case Route::None:
    case Route::BadRequest: break;
  }
  return {};
}

class Connection {
 public:
  Connection(tcp::socket s, engine::Engine& eng, const ApiConfig& cfg)
      : stream_(std::move(s)), eng_(eng), cfg_(cfg) {}

  asio::awaitable<void> Run() {
    while (true) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      stream_.expires_after(cfg_.headerTimeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buf_, parser, base::use_nothrow);
      stream_.expires_never();
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await WriteRaw("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
          co_await LingeringClose();
        } else if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
                   ec != asio::error::eof && ec != asio::error::connection_reset &&
                   ec != http::error::partial_message) {
          co_await WriteRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Connection: close\r\n\r\n400 Bad Request");
          co_await LingeringClose();
        }
        break;
      }
      auto& req = parser.get();
      const bool head = req.method() == http::verb::head;
      const unsigned version = req.version();
      bool keepAlive = req.keep_alive();

      // The guard sees the header alone: a refused request's body is never
      // read, and the connection ends after the answer unless it had none.
      if (!Authorized(req)) {
        const bool complete = parser.is_done();
        if (!co_await Write(Json(http::status::unauthorized, CodeBody("UNAUTHORIZED")), version,
                            keepAlive && complete, head))
          break;
        if (keepAlive && complete) continue;
        if (!complete) co_await LingeringClose();
        break;
      }

      if (!parser.is_done()) {
        auto exp = req[http::field::expect];
        if (beast::iequals(exp, "100-continue")) co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
      }
      std::string body;
      stream_.expires_after(cfg_.bodyTimeout);
      bool complete = co_await ReadBody(parser, body);
      stream_.expires_never();
      if (!complete) keepAlive = false;
      if (!stream_.socket().is_open()) break;  // the body's time ran out

      Reply reply;
      bool gone = false;
      if (auto bad = co_await Dispatch(req, body, reply, gone); bad) break;
      if (gone) break;
      if (!co_await Write(reply, version, keepAlive, head)) break;
      if (!keepAlive) {
        if (!complete) co_await LingeringClose();
        break;
      }
    }
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  // Reads the body, keeping at most kBodyLimit bytes. Returns false when the
  // body was not read to its end (the connection is then not reused).
  asio::awaitable<bool> ReadBody(http::request_parser<http::buffer_body>& parser, std::string& body) {
    size_t total = 0;
    char chunk[16384];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      auto [ec, n] = co_await http::async_read(stream_, buf_, parser, base::use_nothrow);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = sizeof chunk - parser.get().body().size;
      if (body.size() < kBodyLimit) body.append(chunk, std::min(got, kBodyLimit - body.size()));
      total += got;
      if (ec) co_return false;
      if (total > kBodyLimit + kDiscardLimit && !parser.is_done()) co_return false;
    }
    co_return true;
  }

  bool Authorized(const http::request<http::buffer_body>& req) const {
    auto it = req.find(http::field::authorization);
    std::string_view auth = it == req.end() ? std::string_view() : std::string_view(it->value());
    return Guard(std::string_view(req[http::field::origin]), auth, cfg_.authorization);
  }

  asio::awaitable<bool> Dispatch(http::request<http::buffer_body>& req, const std::string& body, Reply& out,
                                 bool& gone) {
    Match m = MatchTarget(std::string_view(req.target()));
    if (m.route == Route::BadRequest) {
      out = Text(http::status::bad_request, "400 Bad Request");
      co_return false;
    }
    if (m.route == Route::None) {
      out = Text(http::status::not_found, "404 page not found\n");
      co_return false;
    }
    auto method = req.method();
    bool get = method == http::verb::get || method == http::verb::head;
    switch (m.route) {
      case Route::Health:
        if (get) {
          base::JsonWriter w;
          w.BeginObject().Key("ok").Bool(true).Key("tunnels").Int(static_cast<int64_t>(eng_.List().size()));
          w.Key("version").String(cfg_.version).EndObject();
          out = Json(http::status::ok, w.take());
          co_return false;
        }
        break;
      case Route::List:
        if (get) {
          base::JsonWriter w;
          w.BeginArray();
          for (const auto& st : eng_.List()) engine::WriteStatus(w, st);
          w.EndArray();
          out = Json(http::status::ok, w.take());
          co_return false;
        }
        break;
      case Route::Tunnel:
        if (get) {
          auto [st, found] = eng_.Get(m.id);
          out = found ? Json(http::status::ok, engine::StatusJSON(st))
                      : Json(http::status::not_found, CodeBody("NOT_FOUND"));
          co_return false;
        }
        if (method == http::verb::delete_) {
          eng_.Delete(m.id);
          base::JsonWriter w;
          w.BeginObject().Key("ok").Bool(true).EndObject();
          out = Json(http::status::ok, w.take());
          co_return false;
        }
        if (method == http::verb::put) {
          out = co_await WithClient(HandlePut(m.id, body), gone);
          co_return false;
        }
        break;
      case Route::Wake:
        if (method == http::verb::post) {
          out = co_await WithClient(HandleWake(m.id), gone);
          co_return false;
        }
        break;
      case Route::Sleep:
        if (method == http::verb::post) {
          out = co_await WithClient(HandleSleep(m.id), gone);
          co_return false;
        }
        break;
      case Route::None:
      case Route::BadRequest: break;
    }
    out = Text(http::status::method_not_allowed, "Method Not Allowed\n");
    auto allowed = Allowed(m.route);
    for (size_t i = 0; i < allowed.size(); i++) out.allow += (i ? ", " : "") + allowed[i];
    co_return false;
  }

  // Runs a handler while watching the client: if it goes away, the
  // request's context ends, which ends the engine operation's deadline.
  asio::awaitable<Reply> WithClient(asio::awaitable<Reply> handler, bool& gone) {
    auto r = co_await (std::move(handler) || Watch(gone));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return Reply{};
  }

  asio::awaitable<void> Watch(bool& gone) {
    auto [ec, n] = co_await stream_.socket().async_read_some(buf_.prepare(4096), base::use_nothrow);
    if (!ec) {
      buf_.commit(n);  // a pipelined request: keep it for later
    } else if (ec != asio::error::operation_aborted) {
      gone = true;
      request_.Cancel();
    }
    if (ec == asio::error::operation_aborted) co_return;
    asio::steady_timer forever(co_await asio::this_coro::executor, base::Clock::time_point::max());
    co_await forever.async_wait(base::use_nothrow);
  }

  asio::awaitable<Reply> HandlePut(std::string id, std::string body) {
    auto spec = engine::DecodeSpec(body);
    if (!spec) {
      base::JsonWriter w;
      w.BeginObject().Key("code").String("CONFIG").Key("error").String(spec.error().Message()).EndObject();
      co_return Json(http::status::bad_request, w.take());
    }
    eng_.Logf(id, "put {}", engine::MarshalSpec(*spec));
    auto [st, err] = co_await eng_.Put(request_.WithTimeout(kEngineDeadline), id, std::move(*spec));
    if (err) {
      eng_.Logf(id, "put failed: {}", err.Message());
      co_return Json(http::status::bad_gateway, FailureBody(err, st));
    }
    co_return Json(http::status::ok, engine::StatusJSON(st));
  }

  asio::awaitable<Reply> HandleWake(std::string id) {
    auto [st, err] = co_await eng_.Wake(request_.WithTimeout(kEngineDeadline), id);
    if (err) co_return Json(http::status::bad_gateway, FailureBody(err, st));
    co_return Json(http::status::ok, engine::StatusJSON(st));
  }

  asio::awaitable<Reply> HandleSleep(std::string id) {
    auto [st, found] = co_await eng_.Sleep(id);
    if (!found) co_return Json(http::status::not_found, CodeBody("NOT_FOUND"));
    co_return Json(http::status::ok, engine::StatusJSON(st));
  }

  asio::awaitable<bool> Write(const Reply& r, unsigned version, bool keepAlive, bool head) {
    http::response<http::string_body> res{r.status, version};
    res.set(http::field::content_type, r.contentType);
    if (r.nosniff) res.set("X-Content-Type-Options", "nosniff");
    if (!r.allow.empty()) res.set(http::field::allow, r.allow);
    res.set(http::field::date, HttpDate());
    res.keep_alive(keepAlive);
    res.body() = r.body;
    res.prepare_payload();
    if (head) {
      http::response<http::empty_body> h{r.status, version};
      for (const auto& f : res.base()) h.set(f.name_string(), f.value());
      auto [ec, n] = co_await http::async_write(stream_, h, base::use_nothrow);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream_, res, base::use_nothrow);
    co_return !ec;
  }

  asio::awaitable<void> WriteRaw(std::string_view text) {
    co_await asio::async_write(stream_.socket(), asio::buffer(text), base::use_nothrow);
  }

  // Lets the client read the answer before the connection goes away, even
  // when it is still sending what will never be looked at: closing with
  // unread bytes would reset the connection and could destroy the answer.
  asio::awaitable<void> LingeringClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(1s);
    char sink[16384];
    size_t total = 0;
    while (total < (64u << 20)) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), base::use_nothrow);
      if (rec) break;
      total += n;
    }
    stream_.expires_never();
  }

  static std::string HttpDate() {
    char buf[64];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  engine::Engine& eng_;
  const ApiConfig& cfg_;
  base::Context request_ = base::Context::Background(stream_.get_executor()).WithCancel();
};

// A connection past the cap is told so at once and closed: its client learns
// to come back instead of waiting in the queue for a slot.
asio::awaitable<void> Refuse(tcp::socket s) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: 25\r\n\r\n503 too many connections\n";
  beast::tcp_stream stream(std::move(s));
  stream.expires_after(1s);
  co_await asio::async_write(stream, asio::buffer(kBusy), base::use_nothrow);
  // Whatever it sent meanwhile is read and dropped, so closing does not
  // reset the connection under the answer.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  for (int i = 0; i < 64; i++) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), base::use_nothrow);
    if (rec) break;
  }
  stream.socket().close(ec);
}

asio::awaitable<void> Serve(tcp::acceptor listener, engine::Engine& eng, std::shared_ptr<ApiConfig> cfg) {
  auto ex = co_await asio::this_coro::executor;
  auto open = std::make_shared<int>(0);
  while (true) {
    auto [ec, sock] = co_await listener.async_accept(base::use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      co_await base::Sleep(50ms);
      continue;
    }
    if (*open >= cfg->maxConnections) {
      base::Spawn(ex, Refuse(std::move(sock)));
      continue;
    }
    ++*open;
    base::Spawn(ex, [](tcp::socket s, engine::Engine& e, std::shared_ptr<ApiConfig> c,
                       std::shared_ptr<int> open) -> asio::awaitable<void> {
      struct Release {
        int& n;
        ~Release() { --n; }
      } release{*open};
      Connection conn(std::move(s), e, *c);
      co_await conn.Run();
    }(std::move(sock), eng, cfg, open));
  }
}

}  // namespace

void ServeApi(asio::any_io_executor ex, tcp::acceptor listener, engine::Engine& eng, ApiConfig cfg) {
  base::Spawn(ex, Serve(std::move(listener), eng, std::make_shared<ApiConfig>(std::move(cfg))));
}

}  // namespace app
