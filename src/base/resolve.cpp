#include "base/resolve.h"

#include <memory>

#include "base/net.h"

namespace base {

namespace {

using udp = boost::asio::ip::udp;
using tcp = boost::asio::ip::tcp;

template <typename Proto>
asio::awaitable<Result<typename Proto::endpoint>> Lookup(std::shared_ptr<typename Proto::resolver> r,
                                                         std::string host, std::string port, bool v4only) {
  auto [ec, res] = v4only ? co_await r->async_resolve(Proto::v4(), host, port, use_nothrow)
                          : co_await r->async_resolve(host, port, use_nothrow);
  auto fail = [&](const std::string& why) {
    const char* name = std::is_same_v<Proto, udp> ? "udp" : "tcp";
    return Error::Of(ErrorKind::StartFailed, std::string(name) + ": resolve " + JoinHostPort(host, port) + ": " + why);
  };
  if (ec) co_return fail(Reason(ec));
  for (const auto& e : res)
    if (e.endpoint().address().is_v4()) co_return e.endpoint();
  if (v4only || res.empty()) co_return fail("no IPv4 address");
  co_return res.begin()->endpoint();
}

template <typename Proto>
asio::awaitable<Result<typename Proto::endpoint>> Resolve(Context ctx, std::string host, std::string port,
                                                          bool v4only) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<typename Proto::resolver>(ex);
  auto r = co_await Race(ctx, Lookup<Proto>(resolver, std::move(host), std::move(port), v4only));
  resolver->cancel();
  co_return r;
}

}  // namespace

asio::awaitable<Result<udp::endpoint>> ResolveUdp(Context ctx, std::string host, std::string port, bool v4only) {
  return Resolve<udp>(std::move(ctx), std::move(host), std::move(port), v4only);
}

asio::awaitable<Result<tcp::endpoint>> ResolveTcp(Context ctx, std::string host, std::string port, bool v4only) {
  return Resolve<tcp>(std::move(ctx), std::move(host), std::move(port), v4only);
}

}  // namespace base
