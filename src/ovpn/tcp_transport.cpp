#include "ovpn/tcp_transport.h"

#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "base/net.h"
#include "base/resolve.h"

namespace ovpn {

namespace {

using tcp = boost::asio::ip::tcp;
using base::Error;

constexpr size_t kReadBuffer = 256 * 1024;

// The server's end of the connection is silence for good: the session ends
// as when the server stops answering, and is started anew.
// Errors of the path (unreachable, timed out) are silence too.
Error SocketError(const boost::system::error_code& ec) {
  namespace err = boost::asio::error;
  if (ec == err::eof || ec == err::connection_reset || ec == err::broken_pipe)
    return Error::Wrap("tcp: the server closed the connection", base::ErrStoppedAnswering());
  if (ec == err::timed_out || ec == err::host_unreachable || ec == err::network_unreachable ||
      ec == err::connection_aborted)
    return Error::Wrap("tcp: " + base::Reason(ec), base::ErrStoppedAnswering());
  return Error::Prefix("tcp: ", Error::New(base::Reason(ec)));
}

}  // namespace

TcpTransport::TcpTransport(asio::any_io_executor ex) : sock_(ex), wrote_(ex), flushed_(ex) {}

TcpTransport::~TcpTransport() {
  boost::system::error_code ec;
  sock_.close(ec);
}

asio::awaitable<base::Result<std::shared_ptr<TcpTransport>>> TcpTransport::Dial(base::Context ctx, std::string host,
                                                                                std::string port, bool v6) {
  auto ex = co_await asio::this_coro::executor;
  auto to = co_await base::ResolveTcp(ctx, host, port, !v6);
  if (!to) co_return to.error();
  auto t = std::make_shared<TcpTransport>(ex);
  t->peer_ = base::JoinHostPort(to->address().to_string(), std::to_string(to->port()));
  auto connect = [](std::shared_ptr<TcpTransport> t, tcp::endpoint to) -> asio::awaitable<base::Result<bool>> {
    auto [ec] = co_await t->sock_.async_connect(to, base::use_nothrow);
    if (ec) co_return Error::Of(base::ErrorKind::StartFailed, "tcp: connect " + t->peer_ + ": " + base::Reason(ec));
    co_return true;
  };
  auto r = co_await base::Race(ctx, connect(t, *to));
  if (!r) {
    t->Close();
    co_return r.error();
  }
  boost::system::error_code ec;
  // Packets leave as they are flushed: a run of them is already one write.
  t->sock_.set_option(tcp::no_delay(true), ec);
  t->sock_.non_blocking(true, ec);
  t->localPort_ = t->sock_.local_endpoint(ec).port();
  co_return t;
}

void TcpTransport::Start(Receiver receive, Unreachable, Failure failed) {
  failed_ = failed;
  auto ex = sock_.get_executor();
  base::Spawn(ex, readLoop(shared_from_this(), std::move(receive)));
  base::Spawn(ex, writeLoop(shared_from_this()));
}

void TcpTransport::broken(Error e) {
  if (closed_) return;
  auto f = std::move(failed_);
  Close();
  // Told a turn later: a write that fails inside the session's own call
  // must not end the session under its feet.
  if (f) asio::post(sock_.get_executor(), [f = std::move(f), e = std::move(e)] { f(e); });
}

void TcpTransport::Close() {
  if (closed_) return;
  closed_ = true;
  pending_.clear();
  failed_ = nullptr;  // it holds the session
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  wrote_.Notify();
  flushed_.Notify();
}

uint8_t* TcpTransport::Stage(size_t n) {
  if (closed_ || n > kMaxStreamPacket || pending_.size() + 2 + n > kMaxBacklog) return nullptr;
  staged_ = pending_.size();
  pending_.resize(staged_ + 2 + n);
  return pending_.data() + staged_ + 2;
}

void TcpTransport::Commit(size_t written) {
  pending_[staged_] = uint8_t(written >> 8);
  pending_[staged_ + 1] = uint8_t(written);
  pending_.resize(staged_ + 2 + written);
}

void TcpTransport::Send(const uint8_t* data, size_t n) {
  // Past the backlog's bound a packet is lost, as on a full link.
  if (closed_ || n > kMaxStreamPacket || pending_.size() + 2 + n > kMaxBacklog) return;
  const size_t at = pending_.size();
  pending_.resize(at + 2 + n);
  pending_[at] = uint8_t(n >> 8);
  pending_[at + 1] = uint8_t(n);
  std::memcpy(pending_.data() + at + 2, data, n);
  Flush();
}

void TcpTransport::Flush() {
  if (pending_.empty() || writerRunning_ || closed_) return;
  // Straight into the socket while it has room (a session's last word
  // leaves before Close); what does not fit goes to the writer.
  boost::system::error_code ec;
  const size_t n = sock_.write_some(asio::buffer(pending_), ec);
  if (n > 0) {
    bytesSent_ += n;
    lastSent_ = Clock::now();
    // A packet cut by the write: its rest must follow whatever is dropped.
    // pending_ starts with the rest of one cut before (begun_ bytes), then
    // whole packets.
    size_t at = begun_;
    while (at < n) at += 2 + (size_t(pending_[at]) << 8 | pending_[at + 1]);
    begun_ = at - n;
    pending_.erase(pending_.begin(), pending_.begin() + long(n));
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return broken(SocketError(ec));
  if (!pending_.empty()) flushed_.Notify();
}

asio::awaitable<void> TcpTransport::WaitWritable() {
  auto self = shared_from_this();
  while (!closed_ && Backlogged()) co_await wrote_.Wait();
}

asio::awaitable<void> TcpTransport::writeLoop(std::shared_ptr<TcpTransport> self) {
  while (!closed_) {
    if (pending_.empty()) {
      co_await flushed_.Wait();
      continue;
    }
    // What gathered meanwhile goes in the next write, in one piece.
    writing_.swap(pending_);
    pending_.clear();
    begun_ = 0;  // the write sends all of it
    writerRunning_ = true;
    auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(writing_), base::use_nothrow);
    writerRunning_ = false;
    if (closed_) break;
    if (ec) {
      broken(SocketError(ec));
      break;
    }
    bytesSent_ += n;
    lastSent_ = Clock::now();
    wrote_.Notify();
  }
  wrote_.Notify();
}

asio::awaitable<void> TcpTransport::readLoop(std::shared_ptr<TcpTransport> self, Receiver receive) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kReadBuffer]);
  while (!closed_) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf.get(), kReadBuffer), base::use_nothrow);
    if (closed_) break;
    if (ec) {
      broken(SocketError(ec));
      break;
    }
    auto err = deframer_.Feed(buf.get(), n, [&](const uint8_t* p, size_t len) {
      if (!closed_) receive(p, len);
    });
    if (err) {
      broken(std::move(err));
      break;
    }
  }
}

}  // namespace ovpn
