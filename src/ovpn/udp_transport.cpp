#include "ovpn/udp_transport.h"

#include "base/net.h"
#include "base/resolve.h"

namespace ovpn {

namespace {

using udp = boost::asio::ip::udp;
using base::Error;

// The system's reason for a failed socket, as the session reports it. Its
// kind is left to the phase it ends (a handshake's, a key exchange's).
Error SocketError(const boost::system::error_code& ec) {
  return Error::Prefix("udp: ", Error::New(base::Reason(ec)));
}

// Whether the socket itself is broken. Any other error on a connected UDP
// socket may be the system's report of an ICMP message quoting its packets
// (refused, unreachable, parameter problem, "packet too big", prohibited):
// the session, not the socket, decides what those are worth.
bool IsBroken(const boost::system::error_code& ec) {
  namespace err = boost::asio::error;
  return ec == err::operation_aborted || ec == err::bad_descriptor || ec == err::not_socket || ec == err::fault ||
         ec == err::invalid_argument;
}

// Refused because this socket's address is gone (the machine moved to
// another network): nothing sent from it will arrive again.
bool AddressGone(const boost::system::error_code& ec) {
  namespace err = boost::asio::error;
  return ec == err::network_unreachable || ec == boost::system::errc::address_not_available ||
         ec == err::invalid_argument;
}

}  // namespace

UdpTransport::UdpTransport(asio::any_io_executor ex, base::LogFunc log)
    : out_(base::DatagramSender::Create(ex, {.maxBacklog = 4 << 20,
                                             .log = std::move(log),
                                             .refused = [this](const boost::system::error_code& ec) {
                                               if (AddressGone(ec)) addressGone(ec);
                                             }})) {}

UdpTransport::~UdpTransport() { out_->Close(); }

void UdpTransport::addressGone(const boost::system::error_code& ec) {
  if (gone_ || closed_ || !failed_) return;
  // A forged ICMP report can make a send fail with these errors too; only
  // an address this machine no longer has proves the socket is done for.
  boost::system::error_code probeErr;
  auto was = out_->Socket().Socket().local_endpoint(probeErr);
  if (probeErr) return;
  udp::socket probe(out_->Socket().Socket().get_executor());
  probe.open(was.protocol(), probeErr);
  if (!probeErr) probe.bind(udp::endpoint(was.address(), 0), probeErr);
  if (probeErr != boost::system::errc::address_not_available) return;
  gone_ = true;
  // Later: the refusal comes from inside a send, which the session is making.
  asio::post(out_->Socket().Socket().get_executor(), [weak = weak_from_this(), ec] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // As after silence: the engine reconnects, from the address the machine has now.
    self->failed_(Error::Of(base::ErrorKind::Timeout,
                            "udp: sending: " + base::Reason(ec) + " (this machine's address changed)"));
  });
}

asio::awaitable<base::Result<std::shared_ptr<UdpTransport>>> UdpTransport::Dial(base::Context ctx, std::string host,
                                                                                std::string port, base::LogFunc log) {
  auto ex = co_await asio::this_coro::executor;
  auto to = co_await base::ResolveUdp(ctx, host, port, true);
  if (!to) co_return to.error();
  auto t = std::make_shared<UdpTransport>(ex, std::move(log));
  if (auto err = t->out_->Socket().Connect(*to))
    co_return Error::Wrap(err.Message(), err, base::ErrorKind::StartFailed);
  t->server_ = *to;
  t->peer_ = base::JoinHostPort(to->address().to_string(), std::to_string(to->port()));
  co_return t;
}

void UdpTransport::Start(Receiver receive, Unreachable unreachable, Failure failed) {
  failed_ = failed;
  base::Spawn(out_->Socket().Socket().get_executor(),
              readLoop(shared_from_this(), std::move(receive), std::move(unreachable), std::move(failed)));
}

void UdpTransport::Close() {
  closed_ = true;
  failed_ = nullptr;  // it holds the session
  out_->Close();
}

asio::awaitable<void> UdpTransport::readLoop(std::shared_ptr<UdpTransport> self, Receiver receive,
                                            Unreachable unreachable, Failure failed) {
  auto& sock = out_->Socket();
  while (!closed_) {
    // What waits comes in batches, without a read that finds nothing; the
    // wait for more starts only once the socket is drained (it wakes on
    // new datagrams), and a full batch yields to the loop before the next.
    int got = sock.ReceiveWaiting([&](const uint8_t* d, size_t len, const udp::endpoint&) {
      if (!closed_) receive(d, len);
    });
    if (closed_) break;
    if (auto e = sock.TakeError()) {
      // The system reports each such error once: reading goes on, after a
      // turn of the loop should one ever repeat.
      if (!IsBroken(e)) {
        unreachable(SocketError(e));
        co_await asio::post(sock.Socket().get_executor(), asio::use_awaitable);
        continue;
      }
      failed(SocketError(e));
      break;
    }
    if (got == base::UdpSocket::kBatch) {
      co_await asio::post(sock.Socket().get_executor(), asio::use_awaitable);
      continue;
    }
    auto [ec] = co_await sock.Socket().async_wait(udp::socket::wait_read, base::use_nothrow);
    if (closed_) break;
    if (ec && !IsBroken(ec)) {
      unreachable(SocketError(ec));
      co_await asio::post(sock.Socket().get_executor(), asio::use_awaitable);
    } else if (ec) {
      failed(SocketError(ec));
      break;
    }
  }
}

}  // namespace ovpn
