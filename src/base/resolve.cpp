#include "base/resolve.h"

#include <memory>

#include "base/net.h"

namespace base {

namespace {

using udp = boost::asio::ip::udp;

asio::awaitable<Result<udp::endpoint>> Lookup(std::shared_ptr<udp::resolver> r, std::string host, std::string port,
                                              bool v4only) {
  auto [ec, res] = v4only ? co_await r->async_resolve(udp::v4(), host, port, use_nothrow)
                          : co_await r->async_resolve(host, port, use_nothrow);
  auto fail = [&](const std::string& why) {
    return Error::Of(ErrorKind::StartFailed, "udp: resolve " + JoinHostPort(host, port) + ": " + why);
  };
  if (ec) co_return fail(Reason(ec));
  for (const auto& e : res)
    if (e.endpoint().address().is_v4()) co_return e.endpoint();
  if (v4only || res.empty()) co_return fail("no IPv4 address");
  co_return res.begin()->endpoint();
}

}  // namespace

asio::awaitable<Result<udp::endpoint>> ResolveUdp(Context ctx, std::string host, std::string port, bool v4only) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<udp::resolver>(ex);
  auto r = co_await Race(ctx, Lookup(resolver, std::move(host), std::move(port), v4only));
  resolver->cancel();
  co_return r;
}

}  // namespace base
