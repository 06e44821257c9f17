// Names of VPN servers to UDP and TCP endpoints, on the loop.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async.h"

namespace base {

// The first IPv4 address of `host` (any address when `v4only` is false),
// with `port`; errors read "udp: resolve host:port: <reason>". Ends with the
// context's error when it ends first.
asio::awaitable<Result<boost::asio::ip::udp::endpoint>> ResolveUdp(Context ctx, std::string host, std::string port,
                                                                 bool v4only);
// The same for TCP; errors read "tcp: resolve host:port: <reason>".
asio::awaitable<Result<boost::asio::ip::tcp::endpoint>> ResolveTcp(Context ctx, std::string host, std::string port,
                                                                 bool v4only);

}  // namespace base
