/*
 * Parses and formats network addresses, opens TCP listeners and dials TCP connections, with
 * failures returned as Error or error_code values. ListenTcp and DialTcpInner both take their text
 * apart with SplitHostPort. A successful dial hands its socket to a TcpStream, whose reads and
 * writes are coroutines. DialTcp runs the inner dial against a Context and rewords the errors for
 * expiry and cancellation.
 */
#include "base/net.h"

#include <cctype>
#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace base {

// Lowers the first letter so that the text reads on after a colon, unless the second is a capital
// too, as in an acronym.
std::string Reason(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && std::isupper(static_cast<unsigned char>(m[0])) &&
      !(m.size() > 1 && std::isupper(static_cast<unsigned char>(m[1]))))
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

Result<std::pair<asio::ip::address, int>> ParsePrefix(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Error::New(fmt::format("netip.ParsePrefix({}): {}", Quote(text), why));
  };
  // The address keeps any bits beyond the prefix length; nothing is masked off.
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string host(text.substr(0, slash));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec || (addr.is_v6() && addr.to_v6().scope_id() != 0))
    return fail(fmt::format("ParseAddr({}): unable to parse IP", Quote(host)));
  std::string_view bits = text.substr(slash + 1);
  int n = -1;
  auto [p, perr] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // from_chars stops at the first character it cannot use, so the end pointer must be checked to
  // refuse "24x". A leading zero as in "08" is refused, while "0" alone passes.
  if (bits.empty() || perr != std::errc() || p != bits.data() + bits.size() || (bits.size() > 1 && bits[0] == '0'))
    return fail(fmt::format("bad bits after slash: {}", Quote(bits)));
  if (n < 0 || n > (addr.is_v4() ? 32 : 128)) return fail("prefix length out of range");
  return std::pair<asio::ip::address, int>(addr, n);
}

// The port is split off but not checked: it may be empty or a name. In "[a:b]:80" the bracket
// closes at 4 and the last colon is at 5, so the host is "a:b". A host containing colons is
// accepted only in brackets.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return Error::New("address " + std::string(addr) + ": " + std::string(why));
  };
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = addr.substr(colon + 1);
  if (!addr.empty() && addr[0] == '[') {
    auto end = addr.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == addr.size()) return fail("missing port in address");
    // end + 1 is a valid index here, because a bracket at the very end was refused just above.
    if (end + 1 != colon) return fail(addr[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = addr.substr(1, end - 1);
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos)
    return fail("unexpected bracket in address");
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

// A colon in the host is taken as the sign of an IPv6 address, which needs brackets to keep its
// colons apart from the port's.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 address mapped into IPv6 is shown in its plain IPv4 form.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

bool ParsePort(std::string_view p, unsigned short& out) {
  // At most five digits keeps v at 99999 or less, so the sum cannot overflow before the range
  // test. out is written only on success.
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<unsigned short>(v);
  return true;
}

Result<tcp::acceptor> ListenTcp(asio::any_io_executor ex, std::string_view addr) {
  auto hp = SplitHostPort(addr);
  // The listen text is the user's: its words must not decide the error code.
  if (!hp) return Error::Of(ErrorKind::StartFailed, "listen tcp: " + hp.error().Message());
  auto& [host, portText] = *hp;
  unsigned short port = 0;
  if (!ParsePort(portText, port))
    return Error::Of(ErrorKind::StartFailed, "listen tcp: address " + std::string(addr) + ": invalid port");

  tcp::endpoint ep;
  bool dual = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), port);
    // An empty host means every local address: one IPv6 socket that also takes IPv4 connections.
    dual = true;
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      // A name: the system resolves it; prefer an IPv4 address.
      asio::io_context tmp;
      // This lookup is synchronous and holds up the calling thread; the temporary context serves
      // only to construct the resolver.
      tcp::resolver r(tmp);
      auto results = r.resolve(host, portText, ec);
      if (ec || results.empty())
        return Error::Of(ErrorKind::StartFailed, "listen tcp: lookup " + host + ": no such host");
      // The first result stands unless the loop finds an IPv4 one.
      ep = results.begin()->endpoint();
      for (auto& e : results)
        if (e.endpoint().address().is_v4()) { ep = e.endpoint(); break; }
    } else {
      ep = tcp::endpoint(ip, port);
    }
  }

  auto prefix = "listen tcp " + (host.empty() ? ":" + std::to_string(port) : EndpointText(ep)) + ": ";
  tcp::acceptor acc(ex);
  error_code ec;
  acc.open(ep.protocol(), ec);
  if (ec) return Error::Of(ErrorKind::StartFailed, prefix + "socket: " + Reason(ec));
  // Both options have to be set after open and before bind to affect the binding. Their own errors
  // are not reported, as bind overwrites ec.
  if (dual) acc.set_option(asio::ip::v6_only(false), ec);
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  // From here on a failure is reported as PortBusy, whatever reason the system gives; the reason
  // itself stays in the message.
  if (ec) return Error::Of(ErrorKind::PortBusy, prefix + "bind: " + Reason(ec));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::Of(ErrorKind::PortBusy, prefix + "listen: " + Reason(ec));
  return acc;
}

TcpStream::TcpStream(tcp::socket s) : sock_(std::move(s)) {
  error_code ec;
  // TryRead depends on this: with nothing to read, read_some then returns would_block instead of
  // blocking the thread.
  sock_.non_blocking(true, ec);
  sock_.set_option(tcp::no_delay(true), ec);
}

size_t TcpStream::TryRead(asio::mutable_buffer b, error_code& ec) { return sock_.read_some(b, ec); }

// Waits without tying up a buffer; the data is then fetched with TryRead.
asio::awaitable<error_code> TcpStream::WaitReadable() {
  auto [ec] = co_await sock_.async_wait(tcp::socket::wait_read, use_nothrow);
  co_return ec;
}

asio::awaitable<std::pair<error_code, size_t>> TcpStream::ReadSome(asio::mutable_buffer b) {
  auto [ec, n] = co_await sock_.async_read_some(b, use_nothrow);
  co_return std::pair{ec, n};
}

// async_write may take several partial writes, so a second WriteAll must not start before this one
// ends, and the bytes must stay valid until then.
asio::awaitable<error_code> TcpStream::WriteAll(asio::const_buffer b) {
  auto [ec, n] = co_await asio::async_write(sock_, b, use_nothrow);
  co_return ec;
}

// Ends only the sending side: the peer sees the end of the stream, and reading can go on.
void TcpStream::CloseWrite() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
}

// Operations still pending on the socket complete with an error, which wakes their coroutines.
void TcpStream::Close() {
  error_code ec;
  sock_.close(ec);
}

namespace {

asio::awaitable<Result<StreamPtr>> DialTcpInner(std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = SplitHostPort(addr);
  if (!hp) co_return Error::Prefix("dial tcp: ", hp.error());
  tcp::resolver r(ex);
  // The port goes to the resolver as text, so a service name works here, unlike in ListenTcp.
  auto [rec, results] = co_await r.async_resolve(hp->first, hp->second, use_nothrow);
  if (rec) co_return Error::New("dial tcp: lookup " + hp->first + ": " + Reason(rec));
  tcp::socket s(ex);
  auto [cec, ep] = co_await asio::async_connect(s, results, use_nothrow);
  if (cec) {
    // async_connect tries the results in turn, but the message names the first of them.
    std::string target = results.empty() ? addr : EndpointText(results.begin()->endpoint());
    bool timeout = cec == asio::error::timed_out;
    co_return Error::New("dial tcp " + target + ": connect: " + Reason(cec), timeout);
  }
  co_return StreamPtr(std::make_shared<TcpStream>(std::move(s)));
}

}  // namespace

asio::awaitable<Result<StreamPtr>> DialTcp(Context ctx, std::string addr) {
  auto r = co_await Race(ctx, DialTcpInner(addr));
  // The comparison is by identity, so a time-out reported by the system itself passes through
  // unchanged. Wrapping keeps the cause, and with it Is and IsTimeout, behind the new text.
  if (!r && r.error() == ErrDeadlineExceeded())
    co_return Error::Wrap("dial tcp " + addr + ": i/o timeout", r.error());
  if (!r && r.error() == ErrCanceled())
    co_return Error::Wrap("dial tcp " + addr + ": operation was canceled", r.error());
  co_return r;
}

}  // namespace base
