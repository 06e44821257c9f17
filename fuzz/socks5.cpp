// A SOCKS5 client's bytes through the server's negotiation, over a socket
// pair. The first byte chooses whether a login is required.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "socks5/server.h"

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context ioc;
  if (size < 1 || size > 8192) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  if (size > 1 && write(fds[1], data + 1, size - 1) < 0) return 0;
  shutdown(fds[1], SHUT_WR);
  const bool login = data[0] & 1;
  {
    base::tcp::socket s(ioc);
    s.assign(base::tcp::v4(), fds[0]);
    auto stream = std::make_shared<base::TcpStream>(std::move(s));
    asio::co_spawn(
        ioc,
        [](std::shared_ptr<base::TcpStream> c, bool login) -> asio::awaitable<void> {
          (void)co_await socks5::Server::Negotiate(*c, login ? "user" : "", login ? "pass" : "");
          c->Close();
        }(stream, login),
        asio::detached);
    ioc.restart();
    ioc.run();
  }
  char sink[4096];
  while (read(fds[1], sink, sizeof sink) > 0) {
  }
  close(fds[1]);
  return 0;
}
