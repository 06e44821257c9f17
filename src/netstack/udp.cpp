#include <algorithm>

#include "base/net.h"
#include "netstack/lwip_glue.h"
#include "netstack/netstack.h"

namespace netstack {

struct UdpConn::Impl {
  struct udp_pcb* pcb = nullptr;
  std::deque<Datagram> rx;
  std::unique_ptr<base::Event> event;
  bool closed = false;
  static constexpr size_t kQueue = 256;

  static void OnRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* from, u16_t port) {
    auto* c = static_cast<UdpConn*>(arg);
    if (c == nullptr || c->impl_->rx.size() >= kQueue) {
      pbuf_free(p);
      return;
    }
    Datagram d;
    d.data.resize(p->tot_len);
    pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
    pbuf_free(p);
    d.port = port;
    if (IP_IS_V4(from)) {
      uint32_t w = ip4_addr_get_u32(ip_2_ip4(from));
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &w, 4);
      d.from = asio::ip::address_v4(b);
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), ip_2_ip6(from)->addr, 16);
      d.from = asio::ip::address_v6(b);
    }
    c->impl_->rx.push_back(std::move(d));
    c->impl_->event->Notify();
  }
};

UdpConn::UdpConn(std::shared_ptr<Stack> stack) : stack_(std::move(stack)), impl_(std::make_unique<Impl>()) {
  impl_->event = std::make_unique<base::Event>(stack_->Executor());
  stack_->Join(this);
}

UdpConn::~UdpConn() {
  Close();
  stack_->Leave(this);
}

void UdpConn::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->pcb != nullptr) {
    udp_recv(impl_->pcb, nullptr, nullptr);
    udp_remove(impl_->pcb);
    impl_->pcb = nullptr;
  }
  impl_->event->Notify();
}

base::Error UdpConn::Send(std::span<const uint8_t> data) { return send(data, nullptr, 0); }

base::Error UdpConn::SendTo(std::span<const uint8_t> data, const asio::ip::address& to, uint16_t port) {
  ip_addr_t dst = ToLwip(to);
  return send(data, &dst, port);
}

base::Error UdpConn::send(std::span<const uint8_t> data, const ::ip_addr* to, uint16_t port) {
  if (impl_->closed || impl_->pcb == nullptr) return ErrClosed();
  if (data.size() > 0xFFFF - 8) return base::Error::New("write udp: message too long");
  struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (p == nullptr) return base::Error::New("write udp: cannot allocate memory");
  std::memcpy(p->payload, data.data(), data.size());
  err_t e = to ? udp_sendto(impl_->pcb, p, to, port) : udp_send(impl_->pcb, p);
  pbuf_free(p);
  if (e != ERR_OK) return base::Error::New(std::string("write udp: ") + Reason(e));
  return {};
}

asio::awaitable<base::Result<Packet>> UdpConn::Recv(base::Context ctx) {
  auto r = co_await RecvFrom(std::move(ctx));
  if (!r) co_return r.error();
  co_return std::move(r->data);
}

asio::awaitable<base::Result<Datagram>> UdpConn::RecvFrom(base::Context ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  while (impl_->rx.empty() && !impl_->closed) {
    if (ctx.Done()) co_return base::Error::Wrap("read udp: i/o timeout", ctx.Err());
    co_await (impl_->event->Wait() || ctx.Wait());
  }
  if (impl_->rx.empty()) co_return ErrClosed();
  Datagram d = std::move(impl_->rx.front());
  impl_->rx.pop_front();
  co_return d;
}

asio::awaitable<base::Result<std::shared_ptr<UdpConn>>> Stack::DialUDP(base::Context ctx, std::string addr) {
  auto self = shared_from_this();
  auto hp = base::SplitHostPort(addr);
  if (!hp) co_return base::Error::Prefix("dial udp: ", hp.error());
  unsigned short port = 0;
  if (!base::ParsePort(hp->second, port)) co_return base::Error::New("dial udp: address " + addr + ": invalid port");
  boost::system::error_code pec;
  auto ip = asio::ip::make_address(hp->first, pec);
  if (pec) {
    auto r = co_await Resolve(ctx, hp->first);
    if (!r) co_return base::Error::Prefix("dial udp " + addr + ": ", r.error());
    ip = r->front();
  }
  if (closed_) co_return ErrClosed();
  if (ip.is_v4() != local_.is_v4()) co_return base::Error::New("dial udp " + addr + ": connect: network is unreachable");
  struct udp_pcb* pcb = udp_new_ip_type(ip.is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) co_return base::Error::New("dial udp: cannot allocate memory");
  udp_bind_netif(pcb, &impl_->nif);
  ip_addr_t any;
  ip_addr_set_any(ip.is_v6(), &any);
  if (err_t e = udp_bind(pcb, &any, 0); e != ERR_OK) {
    udp_remove(pcb);
    co_return base::Error::New(std::string("dial udp ") + addr + ": bind: " + Reason(e));
  }
  ip_addr_t dst = ToLwip(ip);
  if (err_t e = udp_connect(pcb, &dst, static_cast<u16_t>(port)); e != ERR_OK) {
    udp_remove(pcb);
    co_return base::Error::New(std::string("dial udp ") + addr + ": connect: " + Reason(e));
  }
  auto c = std::make_shared<UdpConn>(self);
  c->impl_->pcb = pcb;
  udp_recv(pcb, UdpConn::Impl::OnRecv, c.get());
  co_return c;
}

base::Result<std::shared_ptr<UdpConn>> Stack::ListenUDP(uint16_t port) {
  if (closed_) return ErrClosed();
  struct udp_pcb* pcb = udp_new_ip_type(local_.is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return base::Error::New("listen udp: cannot allocate memory");
  udp_bind_netif(pcb, &impl_->nif);
  ip_addr_t a = ToLwip(local_);
  if (err_t e = udp_bind(pcb, &a, port); e != ERR_OK) {
    udp_remove(pcb);
    return base::Error::New(std::string("listen udp: bind: ") + Reason(e));
  }
  auto c = std::make_shared<UdpConn>(shared_from_this());
  c->impl_->pcb = pcb;
  udp_recv(pcb, UdpConn::Impl::OnRecv, c.get());
  return c;
}

}  // namespace netstack
