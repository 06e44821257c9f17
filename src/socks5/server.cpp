#include "socks5/server.h"

#include <array>
#include <cerrno>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/text.h"

namespace socks5 {

using base::Error;
using base::error_code;
using namespace asio::experimental::awaitable_operators;

base::Result<std::shared_ptr<Server>> Server::Listen(asio::any_io_executor ex, std::string_view addr,
                                                     std::string user, std::string pass, Dialer dialer,
                                                     Timing timing, Hooks hooks) {
  auto ln = base::ListenTcp(ex, addr);
  if (!ln) return ln.error();
  auto s = std::make_shared<Server>(ex, std::move(*ln), std::move(user), std::move(pass), std::move(dialer), timing,
                                    std::move(hooks));
  base::Spawn(ex, s->serve());
  return s;
}

Server::Server(asio::any_io_executor ex, tcp::acceptor ln, std::string user, std::string pass, Dialer dialer,
               Timing timing, Hooks hooks)
    : ex_(ex), ln_(std::move(ln)), dialer_(std::move(dialer)), user_(std::move(user)), pass_(std::move(pass)),
      timing_(timing), hooks_(std::move(hooks)) {
  error_code ec;
  addr_ = ln_.local_endpoint(ec);
}

Error Server::Close() {
  closed_ = true;
  error_code ec;
  if (ln_.is_open()) ln_.close(ec);
  DropConnections();
  return ec ? Error::New("close tcp " + base::EndpointText(addr_) + ": " + base::Reason(ec)) : Error();
}

void Server::DropConnections() {
  for (const auto& c : conns_) c->Close();
}

std::chrono::system_clock::time_point Server::LastUsed() const {
  if (last_ <= 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(last_));
}

bool Server::track(const base::StreamPtr& c, bool add) {
  if (!add) {
    conns_.erase(c);
    return true;
  }
  if (closed_) return false;
  conns_.insert(c);
  return true;
}

namespace {

// Failures of one accept that leave the listener able to take the next
// client: out of descriptors or memory, or a client gone before its turn.
bool Passing(const error_code& ec) {
  static const int kErrnos[] = {EMFILE,   ENFILE,      ENOBUFS,   ENOMEM,       ECONNABORTED, EINTR,
                                EAGAIN,   EPROTO,      EPERM,     ENETDOWN,     ENETUNREACH,  EHOSTDOWN,
                                EHOSTUNREACH, EOPNOTSUPP, ENOPROTOOPT,
#ifdef ENONET
                                ENONET,
#endif
  };
  if (ec.category() != boost::system::system_category()) return false;
  for (int e : kErrnos)
    if (ec.value() == e) return true;
  return false;
}

}  // namespace

asio::awaitable<void> Server::serve() {
  auto self = shared_from_this();
  bool failing = false;  // a streak of passing failures is logged once
  while (true) {
    auto [ec, sock] = co_await ln_.async_accept(base::use_nothrow);
    if (closed_) co_return;  // Close ends the loop this way
    if (!ec) {
      failing = false;
      base::Spawn(ex_, handle(std::move(sock)));
      continue;
    }
    const std::string what = "accept tcp " + base::EndpointText(addr_) + ": " + base::Reason(ec);
    if (Passing(ec)) {
      if (!failing && hooks_.log) hooks_.log(what + "; retrying");
      failing = true;
      if (ec.value() != ECONNABORTED) co_await base::Sleep(timing_.acceptRetry);
      continue;
    }
    // The listener itself is broken: free its address and tell the owner.
    failed_ = Error::Of(base::ErrorKind::StartFailed, what);
    error_code ignored;
    ln_.close(ignored);
    if (hooks_.died) hooks_.died(failed_);
    co_return;
  }
}

namespace {

constexpr std::array<uint8_t, 10> Reply(uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

// Runs a cleanup when the scope ends, on every path.
template <typename F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <typename F>
Defer(F) -> Defer<F>;

}  // namespace

uint8_t replyFor(const Error& err) { return err.IsTimeout() ? 4 : 5; }

asio::awaitable<base::Result<std::string>> Server::Negotiate(base::TcpStream& c, const std::string& wantUser,
                                                             const std::string& wantPass) {
  auto& s = c.Socket();
  auto readExact = [&s](void* p, size_t n) -> asio::awaitable<error_code> {
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(p, n), base::use_nothrow);
    co_return ec;
  };
  auto send = [&s](const void* p, size_t n) -> asio::awaitable<error_code> {
    auto [ec, got] = co_await asio::async_write(s, asio::buffer(p, n), base::use_nothrow);
    co_return ec;
  };
  auto readErr = [](const error_code& ec) { return Error::New("read: " + base::Reason(ec)); };

  // Greeting.
  uint8_t hdr[2];
  if (co_await readExact(hdr, 2) || hdr[0] != 5) co_return Error::New("not socks5");
  uint8_t methods[255];
  if (auto ec = co_await readExact(methods, hdr[1])) co_return readErr(ec);
  uint8_t want = (!wantUser.empty() || !wantPass.empty()) ? 2 : 0;
  bool offered = false;
  for (int i = 0; i < hdr[1]; i++) offered = offered || methods[i] == want;
  uint8_t sel[2] = {5, offered ? want : uint8_t(0xFF)};
  co_await send(sel, 2);
  if (!offered) co_return Error::New("no acceptable auth method");

  // User name and password.
  if (want == 2) {
    uint8_t vl[2];
    if (auto ec = co_await readExact(vl, 2)) co_return readErr(ec);
    std::string user(vl[1], '\0');
    if (auto ec = co_await readExact(user.data(), user.size())) co_return readErr(ec);
    uint8_t pl;
    if (auto ec = co_await readExact(&pl, 1)) co_return readErr(ec);
    std::string pass(pl, '\0');
    if (auto ec = co_await readExact(pass.data(), pass.size())) co_return readErr(ec);
    bool good = user == wantUser && pass == wantPass;
    uint8_t st[2] = {1, uint8_t(good ? 0 : 1)};
    if (auto ec = co_await send(st, 2); ec && good) co_return readErr(ec);
    if (!good) co_return Error::New("bad login");
  }

  // Request.
  uint8_t req[4];
  if (co_await readExact(req, 4) || req[0] != 5) co_return Error::New("bad request");
  if (req[1] != 1) {
    auto r = Reply(7);
    co_await send(r.data(), r.size());
    co_return Error::New("unsupported command");
  }
  std::string host;
  switch (req[3]) {
    case 1: {
      asio::ip::address_v4::bytes_type b;
      if (auto ec = co_await readExact(b.data(), b.size())) co_return readErr(ec);
      host = asio::ip::address_v4(b).to_string();
      break;
    }
    case 3: {
      uint8_t n;
      if (auto ec = co_await readExact(&n, 1)) co_return readErr(ec);
      host.assign(n, '\0');
      if (auto ec = co_await readExact(host.data(), n)) co_return readErr(ec);
      break;
    }
    case 4: {
      asio::ip::address_v6::bytes_type b;
      if (auto ec = co_await readExact(b.data(), b.size())) co_return readErr(ec);
      asio::ip::address_v6 a(b);
      host = a.is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, a).to_string() : a.to_string();
      break;
    }
    default: {
      auto r = Reply(8);
      co_await send(r.data(), r.size());
      co_return Error::New("bad address type");
    }
  }
  uint8_t pb[2];
  if (auto ec = co_await readExact(pb, 2)) co_return readErr(ec);
  co_return base::JoinHostPort(host, std::to_string((pb[0] << 8) | pb[1]));
}

asio::awaitable<void> Server::handle(tcp::socket sock) {
  auto self = shared_from_this();
  auto client = std::make_shared<base::TcpStream>(std::move(sock));
  if (!track(client, true)) {
    client->Close();
    co_return;
  }
  Open++;
  last_ = base::NowUnixMilli();
  Defer cleanup{[this, client] {
    track(client, false);
    client->Close();
    Open--;
    last_ = base::NowUnixMilli();
  }};

  // One deadline over the negotiation, the dial and the reply: when it
  // passes, the client connection is closed and every pending step fails.
  asio::steady_timer deadline(ex_, timing_.negotiation);
  deadline.async_wait([w = std::weak_ptr<base::TcpStream>(client)](const error_code& ec) {
    if (ec) return;
    if (auto c = w.lock()) c->Close();
  });

  auto target = co_await Negotiate(*client, user_, pass_);
  if (!target) co_return;

  Dialer dial = dialer_;
  auto ctx = base::Context::Background(ex_).WithTimeout(timing_.dial);
  auto out = co_await dial(ctx, "tcp", *target);
  ctx.Cancel();
  if (!out) {
    auto r = Reply(replyFor(out.error()));
    co_await asio::async_write(client->Socket(), asio::buffer(r), base::use_nothrow);
    co_return;
  }
  base::StreamPtr outbound = std::move(*out);
  Defer closeOutbound{[this, outbound] {
    track(outbound, false);
    outbound->Close();
  }};
  track(outbound, true);

  auto ok = Reply(0);
  auto [wec, wn] = co_await asio::async_write(client->Socket(), asio::buffer(ok), base::use_nothrow);
  if (wec) co_return;
  deadline.cancel();

  Active++;
  Defer inactive{[this] { Active--; }};
  co_await (Copy(*client, *outbound) && Copy(*outbound, *client));
}

namespace {

// Relay buffers are taken only while data moves, so idle relays hold none.
constexpr size_t kBufSize = 64 * 1024;
constexpr size_t kPoolMax = 64;

struct BufferPool {
  std::vector<std::unique_ptr<char[]>> free;
  std::unique_ptr<char[]> Get() {
    if (free.empty()) return std::make_unique_for_overwrite<char[]>(kBufSize);
    auto b = std::move(free.back());
    free.pop_back();
    return b;
  }
  void Put(std::unique_ptr<char[]> b) {
    if (b && free.size() < kPoolMax) free.push_back(std::move(b));
  }
};

BufferPool& Pool() {
  thread_local BufferPool pool;
  return pool;
}

}  // namespace

asio::awaitable<void> Copy(base::Stream& src, base::Stream& dst) {
  std::unique_ptr<char[]> buf;
  while (true) {
    if (!buf) buf = Pool().Get();
    error_code ec;
    size_t n = src.TryRead(asio::buffer(buf.get(), kBufSize), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      Pool().Put(std::move(buf));
      if (co_await src.WaitReadable()) break;
      continue;
    }
    if (ec || n == 0) break;
    if (co_await dst.WriteAll(asio::buffer(buf.get(), n))) break;
  }
  Pool().Put(std::move(buf));
  dst.CloseWrite();
}

}  // namespace socks5
