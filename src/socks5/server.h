// A SOCKS5 listener (CONNECT only, optional user name and password) that
// relays every client through a dial function supplied by its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/async.h"
#include "base/net.h"
#include "base/stream.h"

namespace socks5 {

namespace asio = boost::asio;
using base::tcp;

// Opens an outbound connection: deadline, network ("tcp"), host:port.
using Dialer = std::function<asio::awaitable<base::Result<base::StreamPtr>>(base::Context, std::string, std::string)>;

struct Timing {
  std::chrono::steady_clock::duration negotiation = std::chrono::seconds(30);
  std::chrono::steady_clock::duration dial = std::chrono::seconds(20);
  // The pause after a failed accept that may pass (out of descriptors).
  std::chrono::steady_clock::duration acceptRetry = std::chrono::milliseconds(50);
};

// What the owner hears of the listener itself.
struct Hooks {
  std::function<void(const std::string&)> log;
  // The listener failed for good; no client is accepted any more.
  std::function<void(const base::Error&)> died;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Opens the listener and starts accepting; the listen error is returned
  // unchanged when the address cannot be used.
  static base::Result<std::shared_ptr<Server>> Listen(asio::any_io_executor ex, std::string_view addr,
                                                      std::string user, std::string pass, Dialer dialer,
                                                      Timing timing = {}, Hooks hooks = {});
  Server(asio::any_io_executor ex, tcp::acceptor ln, std::string user, std::string pass, Dialer dialer,
         Timing timing, Hooks hooks = {});

  // The client's side of the exchange up to its CONNECT request, answering
  // as it goes: the target as host:port, or why the client was turned away.
  static asio::awaitable<base::Result<std::string>> Negotiate(base::TcpStream& c, const std::string& user,
                                                              const std::string& pass);

  // Stops for good: no more accepts, every connection closed.
  base::Error Close();
  // Closes every current connection; new clients are still served.
  void DropConnections();
  // When a client connection was last accepted or ended; the epoch when never.
  std::chrono::system_clock::time_point LastUsed() const;
  tcp::endpoint Addr() const { return addr_; }
  // Why the listener stopped accepting by itself; no error while it serves.
  const base::Error& Failed() const { return failed_; }

  int64_t Active = 0;  // client connections relaying
  int64_t Open = 0;    // client connections being handled in any phase

 private:
  asio::awaitable<void> serve();
  asio::awaitable<void> handle(tcp::socket sock);
  bool track(const base::StreamPtr& c, bool add);

  asio::any_io_executor ex_;
  tcp::acceptor ln_;
  tcp::endpoint addr_;
  Dialer dialer_;
  std::string user_;
  std::string pass_;
  std::unordered_set<base::StreamPtr> conns_;
  bool closed_ = false;
  int64_t last_ = 0;  // Unix milliseconds; 0 = never used
  Timing timing_;
  Hooks hooks_;
  base::Error failed_;
};

// The reply code for a failed dial: 4 for a time-out, 5 otherwise.
uint8_t replyFor(const base::Error& err);

// Copies src to dst until end of stream or error, then half-closes dst.
asio::awaitable<void> Copy(base::Stream& src, base::Stream& dst);

}  // namespace socks5
