#include "app/api.h"

#include <vector>

#include <openssl/crypto.h>

#include "base/json_writer.h"
#include "engine/spec.h"

namespace app {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Reply = HttpReply;

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr auto kEngineDeadline = 45s;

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
  return w.Take();
}

std::string FailureBody(const base::Error& err, const engine::Status& st) {
  base::JsonWriter w;
  w.BeginObject().Key("code").String(engine::ErrorCode(err)).Key("error").String(err.Message()).Key("status");
  engine::WriteStatus(w, st);
  w.EndObject();
  return w.Take();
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

// The guard, the router and the seven handlers over the engine.
class Api final : public HttpHandler {
 public:
  Api(engine::Engine& eng, ApiConfig cfg) : eng_(eng), alive_(eng.Alive()), cfg_(std::move(cfg)) {}

  std::optional<Reply> Screen(const HttpRequest& req) override {
    if (Guard(req.origin, req.authorization, cfg_.authorization)) return std::nullopt;
    return Json(http::status::unauthorized, CodeBody("UNAUTHORIZED"));
  }

  asio::awaitable<Reply> Handle(HttpRequest req, std::string body, base::Context client) override {
    // Connections may outlive the engine (a test's, say): they leave it alone.
    if (alive_.expired()) co_return Text(http::status::service_unavailable, "503 engine stopped\n");
    Match m = MatchTarget(req.target);
    if (m.route == Route::BadRequest) co_return Text(http::status::bad_request, "400 Bad Request");
    if (m.route == Route::None) co_return Text(http::status::not_found, "404 page not found\n");
    auto method = req.method;
    bool get = method == http::verb::get || method == http::verb::head;
    switch (m.route) {
      case Route::Health:
        if (get) {
          base::JsonWriter w;
          w.BeginObject().Key("ok").Bool(true).Key("tunnels").Int(static_cast<int64_t>(eng_.List().size()));
          w.Key("version").String(cfg_.version).EndObject();
          co_return Json(http::status::ok, w.Take());
        }
        break;
      case Route::List:
        if (get) {
          base::JsonWriter w;
          w.BeginArray();
          for (const auto& st : eng_.List()) engine::WriteStatus(w, st);
          w.EndArray();
          co_return Json(http::status::ok, w.Take());
        }
        break;
      case Route::Tunnel:
        if (get) {
          auto st = eng_.Get(m.id);
          co_return st ? Json(http::status::ok, engine::StatusJSON(*st))
                       : Json(http::status::not_found, CodeBody("NOT_FOUND"));
        }
        if (method == http::verb::delete_) {
          eng_.Delete(m.id);
          base::JsonWriter w;
          w.BeginObject().Key("ok").Bool(true).EndObject();
          co_return Json(http::status::ok, w.Take());
        }
        if (method == http::verb::put) co_return co_await HandlePut(m.id, std::move(body), client);
        break;
      case Route::Wake:
        if (method == http::verb::post) co_return co_await HandleWake(m.id, client);
        break;
      case Route::Sleep:
        if (method == http::verb::post) co_return co_await HandleSleep(m.id);
        break;
      case Route::None:
      case Route::BadRequest: break;
    }
    Reply out = Text(http::status::method_not_allowed, "Method Not Allowed\n");
    auto allowed = Allowed(m.route);
    for (size_t i = 0; i < allowed.size(); i++) out.allow += (i ? ", " : "") + allowed[i];
    co_return out;
  }

 private:
  asio::awaitable<Reply> HandlePut(std::string id, std::string body, base::Context client) {
    auto spec = engine::DecodeSpec(body);
    if (!spec) {
      base::JsonWriter w;
      w.BeginObject().Key("code").String("CONFIG").Key("error").String(spec.error().Message()).EndObject();
      co_return Json(http::status::bad_request, w.Take());
    }
    eng_.Logf(id, "put {}", engine::MarshalSpec(*spec));
    auto [st, err] = co_await eng_.Put(client.WithTimeout(kEngineDeadline), id, std::move(*spec));
    if (err) {
      if (!alive_.expired()) eng_.Logf(id, "put failed: {}", err.Message());
      co_return Json(http::status::bad_gateway, FailureBody(err, st));
    }
    co_return Json(http::status::ok, engine::StatusJSON(st));
  }

  asio::awaitable<Reply> HandleWake(std::string id, base::Context client) {
    auto [st, err] = co_await eng_.Wake(client.WithTimeout(kEngineDeadline), id);
    if (err) co_return Json(http::status::bad_gateway, FailureBody(err, st));
    co_return Json(http::status::ok, engine::StatusJSON(st));
  }

  asio::awaitable<Reply> HandleSleep(std::string id) {
    auto st = co_await eng_.Sleep(id);
    if (!st) co_return Json(http::status::not_found, CodeBody("NOT_FOUND"));
    co_return Json(http::status::ok, engine::StatusJSON(*st));
  }

  engine::Engine& eng_;
  std::weak_ptr<void> alive_;
  const ApiConfig cfg_;
};

}  // namespace


void ServeApi(asio::any_io_executor ex, base::tcp::acceptor listener, engine::Engine& eng, ApiConfig cfg) {
  HttpLimits limits{cfg.headerTimeout, cfg.bodyTimeout, cfg.writeTimeout, cfg.maxConnections};
  ServeHttp(ex, std::move(listener), std::make_shared<Api>(eng, std::move(cfg)), limits);
}

}  // namespace app
