#include "tunnel/wireguard.h"

#include <algorithm>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/net.h"
#include "base/resolve.h"
#include "base/text.h"

namespace tunnel {

namespace {

using namespace std::chrono_literals;
constexpr auto kConfig = base::ErrorKind::Config;

const base::Error& ErrNotAKey() {
  static const base::Error e = base::Error::New("not a WireGuard key");
  return e;
}

// A host name and port to "address:port" (IPv4 preferred), without blocking
// the loop; a name that does not resolve is refused as the device would.
asio::awaitable<base::Result<std::string>> ResolveEndpoint(base::Context ctx, std::string host, std::string port) {
  auto r = co_await base::ResolveUdp(ctx, host, port, false);
  if (!r) {
    if (ctx.Done()) co_return r.error();
    co_return ErrUnresolvedEndpoint(base::JoinHostPort(host, port));
  }
  co_return base::JoinHostPort(r->address().to_string(), std::to_string(r->port()));
}

}  // namespace

base::Error ErrUnresolvedEndpoint(std::string_view endpoint) {
  // Not the definition's fault as such: the name may resolve later.
  return base::Error::Of(base::ErrorKind::StartFailed, "wireguard config: invalid endpoint " + base::Quote(endpoint));
}

base::Result<std::string> B64Hex(std::string_view key) {
  auto raw = base::DecodeBase64(base::TrimSpace(key));
  if (!raw || raw->size() != 32) {
    if (raw) wireguard::Wipe(*raw);
    return ErrNotAKey();
  }
  std::string hex = base::HexEncode(*raw);
  wireguard::Wipe(*raw);
  return hex;
}

WireGuard::WireGuard(asio::any_io_executor ex, WatchdogTiming timing)
    : ex_(ex), timing_(timing), done_(base::Signal::Create(ex)) {}

WireGuard::~WireGuard() { Close(); }

base::Result<std::shared_ptr<WireGuard>> StartWireGuard(asio::any_io_executor ex, const engine::WireGuardSpec& cfg,
                                                        base::LogFunc log, WatchdogTiming timing) {
  const std::string& privateKey = cfg.PrivateKey;
  const std::string& address = cfg.Address;
  const std::vector<std::string> dns = cfg.DNS.value_or(std::vector<std::string>{});
  const int64_t mtu = cfg.MTU;
  const std::string& peerPublicKey = cfg.PeerPublicKey;
  const std::string& presharedKey = cfg.PresharedKey;
  const std::string& endpoint = cfg.Endpoint;
  const int64_t keepalive = cfg.Keepalive;
  std::string_view first = address;
  if (auto comma = first.find(','); comma != std::string_view::npos) first = first.substr(0, comma);
  auto prefix = base::ParsePrefix(base::TrimSpace(first));
  if (!prefix) return base::Error::Prefix("address: ", prefix.error(), kConfig);
  const asio::ip::address* local = &prefix->first;

  netstack::Options opt;
  opt.address = local->to_string();
  // Entries that cannot serve are skipped; one line says which, since every
  // client asking for a host name would otherwise fail without a word.
  std::vector<std::string> skipped;
  for (const auto& d : dns) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address(std::string(base::TrimSpace(d)), ec);
    if (ec) {
      skipped.push_back(base::Quote(d) + " (not an IP address)");
    } else {
      if (a.is_v4() != local->is_v4())
        skipped.push_back(base::Quote(d) + " (not reachable from " + local->to_string() + ")");
      opt.dns.push_back(a.to_string());
    }
  }
  std::vector<std::string> notes;  // logged once the tunnel has started
  if (!skipped.empty()) {
    std::string line = "dns: skipped";
    for (size_t i = 0; i < skipped.size(); i++) line += (i ? ", " : " ") + skipped[i];
    notes.push_back(std::move(line));
  }
  bool usable = std::any_of(opt.dns.begin(), opt.dns.end(), [&](const std::string& a) {
    return asio::ip::make_address(a).is_v4() == local->is_v4();
  });
  if (!usable) notes.push_back("dns: no DNS server left: clients must give IP addresses, host names cannot be resolved");
  if (mtu < 0 || mtu > 65535) return base::Error::Of(kConfig, "netstack: bad MTU " + std::to_string(mtu));
  // The protocol counts the interval in 16 bits.
  if (keepalive > 65535)
    return base::Error::Of(kConfig, "keepalive: " + std::to_string(keepalive) + " s is beyond the 65535 s the protocol allows");
  opt.mtu = mtu == 0 ? 1420 : static_cast<int>(mtu);
  auto stack = netstack::Stack::Create(ex, opt);
  if (!stack) return stack.error();
  auto tun = *stack;

  auto priv = B64Hex(privateKey);
  if (!priv) {
    tun->Close();
    return base::Error::Prefix("private key: ", priv.error(), kConfig);
  }
  auto peer = B64Hex(peerPublicKey);
  if (!peer) {
    tun->Close();
    return base::Error::Prefix("peer key: ", peer.error(), kConfig);
  }
  // The endpoint goes into a line-based text: a line break in it would add
  // lines of its own (another peer, other allowed addresses).
  if (endpoint.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
    tun->Close();
    return base::Error::Of(kConfig, "wireguard config: invalid endpoint " + base::Quote(endpoint));
  }
  std::string config = fmt::format("private_key={}\npublic_key={}\nendpoint={}\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n",
                                   *priv, *peer, endpoint);
  if (!presharedKey.empty()) {
    auto psk = B64Hex(presharedKey);
    if (!psk) {
      tun->Close();
      return base::Error::Prefix("preshared key: ", psk.error(), kConfig);
    }
    config += "preshared_key=" + *psk + "\n";
    wireguard::Wipe({reinterpret_cast<uint8_t*>(psk->data()), psk->size()});
  }
  if (keepalive > 0) config += fmt::format("persistent_keepalive_interval={}\n", keepalive);

  // The device's error lines reach the proxy's log; its verbose ones go nowhere.
  auto dev = wireguard::Device::Create(ex, tun, [log](const std::string& msg) {
    if (log) log("wireguard: " + msg);
  });
  if (auto err = dev->IpcSet(config)) {
    dev->Close();
    return base::Error::Prefix("wireguard config: ", err, kConfig);
  }
  if (auto err = dev->Up()) {
    dev->Close();
    return base::Error::Wrap(err.Message(), err, base::ErrorKind::StartFailed);
  }
  auto wg = std::make_shared<WireGuard>(ex, timing);
  wg->dev_ = dev;
  wg->tun_ = tun;
  // The text holds secrets: keep only its shape, for tests.
  for (std::string_view rest = config; !rest.empty();) {
    auto line = rest.substr(0, rest.find('\n') + 1);
    rest.remove_prefix(line.size());
    if (line.starts_with("private_key=") || line.starts_with("preshared_key="))
      wg->config_ += std::string(line.substr(0, line.find('=') + 1)) + std::string(64, '*') + "\n";
    else
      wg->config_ += line;
  }
  for (std::string* secret : {&config, &*priv})
    wireguard::Wipe({reinterpret_cast<uint8_t*>(secret->data()), secret->size()});
  if (log)
    for (const auto& n : notes) log(n);
  if (keepalive > 0) {
    wg->watchdog_ = true;
    base::Spawn(ex, wg->watchdog(wg));
  }
  return wg;
}

asio::awaitable<base::Error> WireGuard::WaitHandshake(base::Context ctx, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  auto deadline = base::Clock::now() + limit;
  // One datagram into the tunnel makes the device start its handshake. The
  // probe's destination is of the stack's own family, so a tunnel with only
  // an IPv6 address sends one too.
  base::Spawn(ex_, [](std::shared_ptr<netstack::Stack> tun) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string to = tun->LocalAddress().is_v6() ? "[2606:4700:4700::1111]:53" : "1.1.1.1:53";
    auto conn = co_await tun->DialUDP(base::Context::Background(ex).WithTimeout(5s), to);
    if (!conn) co_return;
    uint8_t zero = 0;
    (void)(*conn)->Send({&zero, 1});
    (*conn)->Close();
  }(tun_));
  asio::steady_timer t(ex_);
  while (base::Clock::now() < deadline) {
    if (Stats().LastActive > 0) co_return base::Error();
    t.expires_after(std::min<base::Clock::duration>(100ms, deadline - base::Clock::now()));
    // The device's word on a completed handshake ends the wait early.
    co_await (t.async_wait(base::use_nothrow) || ctx.Wait() || dev_->WaitHandshake());
    if (ctx.Done()) co_return ctx.Err();
  }
  if (Stats().LastActive > 0) co_return base::Error();
  co_return base::Error::New(fmt::format("no WireGuard handshake with {}", "the server"));
}

asio::awaitable<void> WireGuard::watchdog(std::weak_ptr<WireGuard> weak) {
  using namespace asio::experimental::awaitable_operators;
  auto self = weak.lock();  // a tunnel dropped before this runs is left alone
  if (!self) co_return;
  asio::steady_timer t(ex_);
  while (!done_->Fired()) {
    t.expires_after(timing_.tick);
    co_await (t.async_wait(base::use_nothrow) || done_->Wait());
    if (done_->Fired()) co_return;
    int64_t last = Stats().LastActive;
    if (last > 0 && std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(last) > timing_.limit) {
      stale_ = true;
      Close();
      co_return;
    }
  }
}

void WireGuard::Check() {
  if (closed_ || !dev_ || checking_) return;
  // Keys of any age are renewed: an idle tunnel handshakes only when used,
  // so an old handshake alone says nothing about the server.
  const auto before = dev_->Counters().lastHandshake;
  checking_ = true;
  dev_->Rekey();
  base::Spawn(ex_, confirm(shared_from_this(), before));
}

asio::awaitable<void> WireGuard::confirm(std::shared_ptr<WireGuard> self, std::chrono::system_clock::time_point before) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(ex_);
  t.expires_after(timing_.check);
  bool expired = false;
  while (!expired && !done_->Fired() && dev_->Counters().lastHandshake == before) {
    auto r = co_await (t.async_wait(base::use_nothrow) || done_->Wait() || dev_->WaitHandshake());
    expired = r.index() == 0;
  }
  checking_ = false;
  if (done_->Fired() || dev_->Counters().lastHandshake != before) co_return;
  unconfirmed_ = true;
  Close();
}

base::Error WireGuard::Err() {
  if (unconfirmed_)
    return base::Error::Of(base::ErrorKind::Timeout,
                           "no WireGuard handshake within " + base::FormatDuration(timing_.check) + " of waking");
  if (stale_) return base::Error::Of(base::ErrorKind::Timeout, "no WireGuard handshake for " + base::FormatDuration(timing_.limit));
  return base::Error();
}

engine::Stats WireGuard::Stats() {
  if (!dev_ || closed_) return {};
  auto t = dev_->Counters();
  engine::Stats s;
  s.BytesIn = t.rxBytes;
  s.BytesOut = t.txBytes;
  if (t.lastHandshake != std::chrono::system_clock::time_point{})
    s.LastActive = std::chrono::duration_cast<std::chrono::seconds>(t.lastHandshake.time_since_epoch()).count();
  return s;
}

asio::awaitable<base::Result<base::StreamPtr>> WireGuard::Dial(base::Context ctx, std::string network,
                                                               std::string addr) {
  auto tun = tun_;
  co_return co_await tun->Dial(std::move(ctx), std::move(network), std::move(addr));
}

void WireGuard::Close() {
  if (closed_) return;
  closed_ = true;
  done_->Fire();
  if (dev_) dev_->Close();
}

asio::awaitable<base::Result<engine::BackendPtr>> StartWireGuardTunnel(base::Context ctx, engine::Spec spec,
                                                                       base::LogFunc log, WatchdogTiming timing) {
  auto w = *spec.WireGuard;
  auto ex = co_await asio::this_coro::executor;
  // The device would resolve a host name itself, blocking the loop every
  // proxy runs on; resolve it here without blocking and hand it the address.
  if (auto hp = base::SplitHostPort(w.Endpoint)) {
    boost::system::error_code ec;
    asio::ip::make_address(hp->first, ec);
    if (ec && !hp->first.empty()) {
      auto resolved = co_await ResolveEndpoint(ctx, hp->first, hp->second);
      if (!resolved) co_return resolved.error();
      w.Endpoint = *resolved;
    }
  }
  auto wg = StartWireGuard(ex, w, std::move(log), timing);
  if (!wg) co_return wg.error();
  if (auto err = co_await (*wg)->WaitHandshake(ctx, 12s)) {
    (*wg)->Close();
    co_return base::Error::Wrap(base::ErrStoppedAnswering().Message() + ": " + err.Message(),
                                base::ErrStoppedAnswering());
  }
  co_return engine::BackendPtr(*wg);
}

}  // namespace tunnel
