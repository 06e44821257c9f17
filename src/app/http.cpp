#include "app/http.h"

#include <algorithm>
#include <functional>
#include <list>
#include <ctime>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Reply = HttpReply;

namespace {

constexpr size_t kBodyLimit = kHttpBodyLimit;
constexpr size_t kDiscardLimit = 256 * 1024;  // read past the limit to keep the connection
constexpr size_t kHeaderLimit = kHttpHeaderLimit;
// Refusals in flight at most; past it a connection is closed at once.
constexpr int kMaxRefusing = 64;

// One served connection as the accept loop sees it: whether a request of it
// has passed the screen, and how to end it.
struct Slot {
  bool trusted = false;
  std::function<void()> close;
};

class Connection {
 public:
  Connection(tcp::socket s, HttpHandler& handler, const HttpLimits& limits, std::shared_ptr<Slot> slot)
      : stream_(std::move(s)), handler_(handler), limits_(limits), slot_(std::move(slot)) {
    slot_->close = [this] {
      beast::error_code ec;
      stream_.socket().close(ec);
    };
  }
  ~Connection() { slot_->close = nullptr; }

  asio::awaitable<void> Run() {
    while (true) {
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      stream_.expires_after(limits_.headerTimeout);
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
      auto auth = req.find(http::field::authorization);
      HttpRequest info{req.method(), std::string_view(req.target()), std::string_view(req[http::field::origin]),
                       auth == req.end() ? std::string_view() : std::string_view(auth->value())};

      // A request screened out is answered before its body is read, and
      // its connection ends.
      if (auto refusal = handler_.Screen(info)) {
        if (co_await Write(*refusal, version, false, head) && !parser.is_done()) co_await LingeringClose();
        break;
      }
      slot_->trusted = true;

      if (!parser.is_done()) {
        auto exp = req[http::field::expect];
        if (beast::iequals(exp, "100-continue")) co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
      }
      std::string body;
      stream_.expires_after(limits_.bodyTimeout);
      Body got = co_await ReadBody(parser, body);
      stream_.expires_never();
      if (!stream_.socket().is_open()) break;  // the body's time ran out
      if (got == Body::Broken) {
        // A body that breaks off (a bad chunk, a reset) is no request.
        co_await WriteRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                          "Connection: close\r\n\r\n400 Bad Request");
        break;
      }
      const bool complete = got == Body::Complete;
      if (!complete) keepAlive = false;

      bool gone = false;
      Reply reply = co_await WithClient(handler_.Handle(info, std::move(body), request_), gone);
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
  enum class Body { Complete, OverLimit, Broken };

  // Reads the body, keeping at most kBodyLimit bytes. OverLimit: the body
  // went on too far past the limit to be read to its end (the connection is
  // then not reused); Broken: it could not be read.
  asio::awaitable<Body> ReadBody(http::request_parser<http::buffer_body>& parser, std::string& body) {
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
      if (ec) co_return Body::Broken;
      if (total > kBodyLimit + kDiscardLimit && !parser.is_done()) co_return Body::OverLimit;
    }
    co_return Body::Complete;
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

  asio::awaitable<bool> Write(const Reply& r, unsigned version, bool keepAlive, bool head) {
    stream_.expires_after(limits_.writeTimeout);
    bool ok = co_await WriteReply(r, version, keepAlive, head);
    stream_.expires_never();
    co_return ok;
  }

  asio::awaitable<bool> WriteReply(const Reply& r, unsigned version, bool keepAlive, bool head) {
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
    stream_.expires_after(limits_.writeTimeout);
    co_await asio::async_write(stream_, asio::buffer(text), base::use_nothrow);
    stream_.expires_never();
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
  HttpHandler& handler_;
  const HttpLimits& limits_;
  std::shared_ptr<Slot> slot_;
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

asio::awaitable<void> Serve(tcp::acceptor listener, std::shared_ptr<HttpHandler> handler,
                            std::shared_ptr<HttpLimits> limits) {
  auto ex = co_await asio::this_coro::executor;
  // Oldest first. At the cap, the oldest connection that has not yet sent a
  // request past the screen makes room: strangers cannot hold every slot
  // against the application. When all are trusted, the newcomer is refused.
  auto slots = std::make_shared<std::list<std::shared_ptr<Slot>>>();
  auto refusing = std::make_shared<int>(0);
  while (true) {
    auto [ec, sock] = co_await listener.async_accept(base::use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      // Out of descriptors and the like: pause instead of spinning.
      co_await base::Sleep(50ms);
      continue;
    }
    if (static_cast<int>(slots->size()) >= limits->maxConnections) {
      auto stranger = std::find_if(slots->begin(), slots->end(),
                                   [](const std::shared_ptr<Slot>& s) { return !s->trusted && s->close; });
      if (stranger != slots->end()) {
        auto close = (*stranger)->close;
        slots->erase(stranger);  // its connection ends on its own
        close();
      } else {
        if (*refusing < kMaxRefusing) {
          ++*refusing;
          base::Spawn(ex, [](tcp::socket s, std::shared_ptr<int> refusing) -> asio::awaitable<void> {
            co_await Refuse(std::move(s));
            --*refusing;
          }(std::move(sock), refusing));
        }
        continue;  // past both caps the socket closes here
      }
    }
    auto slot = std::make_shared<Slot>();
    slots->push_back(slot);
    base::Spawn(ex, [](tcp::socket s, std::shared_ptr<HttpHandler> h, std::shared_ptr<HttpLimits> l,
                       std::shared_ptr<std::list<std::shared_ptr<Slot>>> slots,
                       std::shared_ptr<Slot> slot) -> asio::awaitable<void> {
      {
        Connection conn(std::move(s), *h, *l, slot);
        co_await conn.Run();
      }
      slots->remove(slot);
    }(std::move(sock), handler, limits, slots, slot));
  }
}

}  // namespace

void ServeHttp(asio::any_io_executor ex, tcp::acceptor listener, std::shared_ptr<HttpHandler> handler,
               HttpLimits limits) {
  base::Spawn(ex, Serve(std::move(listener), std::move(handler), std::make_shared<HttpLimits>(limits)));
}

}  // namespace app
