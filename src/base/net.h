// Kernel sockets: host:port text, TCP listeners and dialling, with error
// texts that name the failing step and the system's reason.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "base/stream.h"

namespace base {

using tcp = boost::asio::ip::tcp;

// An address with a prefix length, such as 10.64.0.2/32 or fd00::/8, read
// as Go's netip.ParsePrefix does (and refused with its words).
Result<std::pair<boost::asio::ip::address, int>> ParsePrefix(std::string_view text);

// "host:port" and "[v6]:port" into host and port; errors name the address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);
// A decimal port 0-65535.
bool ParsePort(std::string_view text, unsigned short& port);
// Brackets the host when it contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// An endpoint as text: 127.0.0.1:80 or [::1]:80.
std::string EndpointText(const tcp::endpoint& ep);

// Opens a listening socket on host:port ("" host: every interface).
Result<tcp::acceptor> ListenTcp(asio::any_io_executor ex, std::string_view addr);

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket s);
  size_t TryRead(asio::mutable_buffer b, error_code& ec) override;
  asio::awaitable<error_code> WaitReadable() override;
  asio::awaitable<std::pair<error_code, size_t>> ReadSome(asio::mutable_buffer b) override;
  asio::awaitable<error_code> WriteAll(asio::const_buffer b) override;
  void CloseWrite() override;
  void Close() override;
  tcp::socket& Socket() { return sock_; }

 private:
  tcp::socket sock_;
};

// Dials host:port over the kernel's TCP; a name is resolved by the system.
// Ends with a time-out error when `ctx` ends first.
asio::awaitable<Result<StreamPtr>> DialTcp(Context ctx, std::string addr);

// The system's reason in lower case ("address already in use").
std::string Reason(const error_code& ec);

}  // namespace base
