#include "tunnel/openvpn.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace tunnel {

namespace {
// Emptied packets kept for reuse: enough for a burst, little when idle.
constexpr size_t kSpare = 256;
constexpr size_t kSpareCapacity = 2048;
// The server of each list that answered last, so that the next start (a
// reconnect, a wake) goes to it first. Proxies with the same servers share
// it, as they should; the map is cleared if it ever grows past a bound.
class RemoteMemory {
 public:
  static RemoteMemory& Get() {
    // Never destroyed: a start may still finish while the process exits.
    static auto* m = new RemoteMemory;
    return *m;
  }
  static size_t Key(const ovpn::Config& cfg) {
    std::string k;
    for (const auto& r : cfg.Remotes) k += r.Text() + "\n";
    return std::hash<std::string>{}(k);
  }
  std::string Preferred(size_t key) {
    std::lock_guard lock(mu_);
    auto it = last_.find(key);
    return it == last_.end() ? std::string() : it->second;
  }
  void Worked(size_t key, const ovpn::RemoteEntry& r) {
    std::lock_guard lock(mu_);
    if (last_.size() >= kMaxLists) last_.clear();
    last_[key] = r.Text();
  }

 private:
  static constexpr size_t kMaxLists = 4096;
  std::mutex mu_;
  std::unordered_map<size_t, std::string> last_;
};

}  // namespace

int OpenVPN::StackMTU(const ovpn::Config& cfg) {
  // What a data packet adds to the IP packet inside: opcode and peer id,
  // packet id, tag, a compression byte, a fragment header.
  constexpr int64_t kOverhead = 4 + 4 + 16 + 1 + 4;
  constexpr int64_t kMinMTU = 576;
  if (cfg.MSSFix <= 0) return kMTU;
  return static_cast<int>(std::clamp<int64_t>(cfg.MSSFix - kOverhead, kMinMTU, kMTU));
}

void OpenVPN::InboundQueue::Offer(std::span<const uint8_t> ip) {
  if (packets.size() >= kInboundQueue) {
    dropped++;
    return;
  }
  base::Packet p;
  if (!spare.empty()) {
    p = std::move(spare.back());
    spare.pop_back();
  }
  p.assign(ip.begin(), ip.end());
  packets.push_back(std::move(p));
  if (ready) ready->Fire();
}

OpenVPN::OpenVPN(asio::any_io_executor ex)
    : ex_(ex), queue_(std::make_shared<InboundQueue>()), done_(base::Signal::Create(ex)) {}

OpenVPN::~OpenVPN() { Close(); }

asio::awaitable<base::Result<std::shared_ptr<OpenVPN>>> StartOpenVPN(base::Context ctx,
                                                                     std::shared_ptr<const ovpn::Config> cfg,
                                                                     std::string remote, int64_t port,
                                                                     base::LogFunc log,
                                                                     ovpn::SessionTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  auto o = std::make_shared<OpenVPN>(ex);
  ovpn::Options opts;
  // The reader must never wait for the stack: the queue takes a copy or drops it.
  opts.Inbound = [q = o->queue_](std::span<const uint8_t> ip) { q->Offer(ip); };
  opts.Logf = log;
  opts.Remote = std::move(remote);
  opts.Port = port;
  if (opts.Remote.empty() && cfg->Remotes.size() > 1) {
    auto key = RemoteMemory::Key(*cfg);
    opts.Preferred = RemoteMemory::Get().Preferred(key);
    opts.Worked = [key](const ovpn::RemoteEntry& r) { RemoteMemory::Get().Worked(key, r); };
  }
  auto sess = co_await ovpn::Session::Dial(ctx, cfg, std::move(opts), timing);
  if (!sess) co_return sess.error();

  netstack::Options nopt;
  nopt.address = (*sess)->Local->to_string();
  for (const auto& d : (*sess)->DNS) nopt.dns.push_back(d.to_string());
  // The server's choice first, then the profile's own "dhcp-option DNS".
  if (nopt.dns.empty()) nopt.dns = cfg->DNS;
  if (nopt.dns.empty()) nopt.dns.push_back("1.1.1.1");
  nopt.mtu = OpenVPN::StackMTU(*cfg);
  auto stack = netstack::Stack::Create(ex, nopt);
  if (!stack) {
    (*sess)->Close();
    co_return stack.error();  // it names the stack already
  }
  o->sess_ = *sess;
  o->tun_ = *stack;
  base::Spawn(ex, o->outboundPump(o));
  base::Spawn(ex, o->inboundPump(o));
  co_return o;
}

asio::awaitable<void> OpenVPN::inboundPump(std::shared_ptr<OpenVPN> self) {
  using namespace asio::experimental::awaitable_operators;
  auto sessDone = sess_->Done();
  auto q = queue_;
  std::vector<base::Packet> batch;
  while (!sessDone->Fired() && !closed_) {
    if (q->packets.empty()) {
      auto ready = q->ready = base::Signal::Create(ex_);
      co_await (ready->Wait() || sessDone->Wait() || done_->Wait());
      q->ready.reset();
      continue;
    }
    batch.clear();
    while (!q->packets.empty()) {
      batch.push_back(std::move(q->packets.front()));
      q->packets.pop_front();
    }
    tun_->Write(batch);  // what the stack cannot take is lost, as on a link
    // Only buffers of a usual packet's size are kept: a burst of large ones
    // would otherwise hold their memory for good.
    for (auto& p : batch)
      if (q->spare.size() < kSpare && p.capacity() <= kSpareCapacity) q->spare.push_back(std::move(p));
  }
  Close();
}

asio::awaitable<void> OpenVPN::outboundPump(std::shared_ptr<OpenVPN> self) {
  std::vector<base::Packet> batch;
  const size_t max = tun_->BatchSize();
  while (!closed_) {
    batch.clear();
    auto r = co_await tun_->Read(batch, max);
    if (!r || closed_) break;
    if (sess_->WritePackets(batch)) break;  // the session ended; the inbound pump closes
    // A full socket: the stack keeps its packets until there is room.
    if (sess_->Backlogged()) co_await sess_->WaitWritable();
  }
}

void OpenVPN::Close() {
  if (closed_) return;
  closed_ = true;
  done_->Fire();
  if (sess_) sess_->Close();
  if (tun_) tun_->Close();
  queue_->packets.clear();
}

base::Error OpenVPN::Err() {
  if (!sess_) return base::Error();
  return sess_->Err();
}

engine::Stats OpenVPN::Stats() {
  engine::Stats s;
  if (!sess_) return s;
  s.BytesIn = sess_->BytesIn;
  s.BytesOut = sess_->BytesOut();
  s.LastActive = std::chrono::duration_cast<std::chrono::seconds>(sess_->LastReceived().time_since_epoch()).count();
  return s;
}

asio::awaitable<base::Result<base::StreamPtr>> OpenVPN::Dial(base::Context ctx, std::string network,
                                                             std::string addr) {
  auto tun = tun_;
  if (!tun) co_return netstack::ErrClosed();
  co_return co_await tun->Dial(std::move(ctx), std::move(network), std::move(addr));
}

asio::awaitable<base::Result<engine::BackendPtr>> StartOpenVPNTunnel(base::Context ctx, engine::Spec spec,
                                                                     base::LogFunc log,
                                                                     ovpn::SessionTiming timing) {
  const auto& o = *spec.OpenVPN;
  auto cfg = ovpn::ParseOVPN(o.Profile);
  if (!cfg) co_return base::Error::Prefix("profile: ", cfg.error());
  // A template profile names no server: the definition must.
  if (cfg->Remotes.empty() && o.Remote.empty())
    co_return base::Error::Of(base::ErrorKind::Config, "profile: the profile names no remote server");
  cfg->Username = o.Username;
  cfg->Password = o.Password;
  if (cfg->Username.empty() && cfg->Password.empty()) {
    cfg->Username = std::move(cfg->InlineUsername);
    cfg->Password = std::move(cfg->InlinePassword);
  }
  auto shared = std::make_shared<const ovpn::Config>(std::move(*cfg));
  auto r = co_await StartOpenVPN(std::move(ctx), shared, o.Remote, o.Port, std::move(log), timing);
  if (!r) co_return r.error();
  co_return engine::BackendPtr(*r);
}

}  // namespace tunnel
