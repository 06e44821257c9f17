// An IP packet from the tunnel into the userspace stack, which listens on a
// TCP and a UDP port so that packets reach its connections too.
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "netstack/netstack.h"

namespace asio = boost::asio;

namespace {

// A budget below the default, so that holding too much shows within a run:
// ten fragments of the largest size (all lwIP's reassembly keeps) fit.
constexpr size_t kBudget = size_t(1) << 20;

struct Rig {
  asio::io_context ioc;
  std::shared_ptr<netstack::Stack> stack;
  Rig() {
    stack = *netstack::Stack::Create(ioc.get_executor(), {"10.0.0.1", {"10.0.0.2"}, 1420, kBudget});
    auto tcp = *stack->Listen(80);
    auto udp = *stack->ListenUDP(53);
    // Accepted connections echo; what the stack sends back is dropped.
    asio::co_spawn(ioc, [](std::shared_ptr<netstack::TcpListener> l) -> asio::awaitable<void> {
      while (true) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, [](base::StreamPtr s) -> asio::awaitable<void> {
          char buf[2048];
          while (true) {
            if (co_await s->WaitReadable()) co_return;
            boost::system::error_code ec;
            size_t n = s->TryRead(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) continue;
            if (ec || n == 0 || co_await s->WriteAll(asio::buffer(buf, n))) co_return;
          }
        }(*c), asio::detached);
      }
    }(tcp), asio::detached);
    asio::co_spawn(ioc, [](std::shared_ptr<netstack::UdpConn> u) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      while (true) {
        auto d = co_await u->RecvFrom(base::Context::Background(ex));
        if (!d) co_return;
        u->SendTo(d->data, d->from, d->port);
      }
    }(udp), asio::detached);
    asio::co_spawn(ioc, [](std::shared_ptr<netstack::Stack> s) -> asio::awaitable<void> {
      std::vector<netstack::Packet> out;
      while (true) {
        out.clear();
        if (!co_await s->Read(out, 64)) co_return;
      }
    }(stack), asio::detached);
    ioc.poll();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size > 65535) return 0;
  rig.stack->Write(data, size);
  rig.ioc.poll();
  // Whatever the tunnel sends, the stack holds no more than its budget.
  if (rig.stack->Held() > rig.stack->Budget()) {
    std::fprintf(stderr, "stack holds %zu bytes, over its budget of %zu\n", rig.stack->Held(), rig.stack->Budget());
    std::abort();
  }
  return 0;
}
