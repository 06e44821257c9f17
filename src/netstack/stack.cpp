// One lwIP for the process, driven from the event loop; one netif per stack.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "netstack/lwip_glue.h"
#include "netstack/netstack.h"
#include "netstack/tcp_conn.h"
#include "netstack/tcp_pacer.h"

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

unsigned int qs_lwip_rand(void) {
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<unsigned int>(gen());
}

void qs_lwip_diag(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

unsigned int qs_tcp_isn(void) {
  static std::random_device rd;  // the system's random source
  return rd();
}

// Data out of order is queued only while the stack it arrived on holds no
// more than its budget (the segment itself counted); past it, the sender
// sends it again. In-order data was promised by the window and always goes in.
int qs_tcp_ooseq_admit(struct tcp_pcb*) {
  struct netif* n = ip_current_input_netif();
  if (n == nullptr || n->state == nullptr) return 1;
  const auto* s = static_cast<const netstack::Stack*>(n->state);
  return s->Held() <= s->Budget() ? 1 : 0;
}

// The stack whose packet lwIP is taking in, for the reassembly of fragments:
// a datagram takes only fragments of its own stack.
namespace {
u8_t inputNetif = 0;
}  // namespace
u8_t qs_input_netif(void) { return inputNetif; }

// Replies made without a PCB answer through the netif their packet came in on.
struct netif* qs_route_ip4(const struct ip4_addr*, const struct ip4_addr*) { return ip_current_input_netif(); }
struct netif* qs_route_ip6(const struct ip6_addr*, const struct ip6_addr*) { return ip_current_input_netif(); }
}

namespace netstack {

namespace {

// lwIP's timers run while any stack exists, on that stack's loop. The loop
// sleeps until the next timer is due; lwIP arming its TCP timer (a
// connection appeared) wakes it early, so an idle engine wakes rarely.
struct Runtime {
  bool initialised = false;
  int stacks = 0;
  std::shared_ptr<base::Signal> stop;
  std::shared_ptr<base::Event> armed;
};
Runtime runtime;

asio::awaitable<void> DriveTimers(std::shared_ptr<base::Signal> stop, std::shared_ptr<base::Event> armed) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stop->Fired()) {
    sys_check_timeouts();
    u32_t ms = sys_timeouts_sleeptime();
    if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) ms = 3600 * 1000;
    t.expires_after(std::chrono::milliseconds(ms));
    co_await (t.async_wait(base::use_nothrow) || stop->Wait() || armed->Wait());
  }
}

void Acquire(asio::any_io_executor ex) {
  if (!runtime.initialised) {
    lwip_init();
    runtime.initialised = true;
  }
  if (runtime.stacks++ == 0) {
    runtime.stop = base::Signal::Create(ex);
    runtime.armed = std::make_shared<base::Event>(ex);
    base::Spawn(ex, DriveTimers(runtime.stop, runtime.armed));
    StartPacing(ex);
  }
}

void Release() {
  if (--runtime.stacks == 0) {
    runtime.stop->Fire();
    StopPacing();
    runtime.stop.reset();
    runtime.armed.reset();
  }
}

}  // namespace

extern "C" void qs_lwip_timer_armed(void) {
  if (runtime.armed) runtime.armed->Notify();
}

const base::Error& ErrClosed() {
  static const base::Error e = base::Error::New("use of closed network connection");
  return e;
}

err_t Stack::Impl::Init(struct netif* n) {
  auto* s = static_cast<Stack*>(n->state);
  n->name[0] = 'q';
  n->name[1] = 's';
  n->output = OutputV4;
  n->output_ip6 = OutputV6;
  n->mtu = static_cast<u16_t>(s->mtu_);
  n->mtu6 = static_cast<u16_t>(s->mtu_);
  n->flags = 0;
  return ERR_OK;
}

namespace {

// A TCP segment that only acknowledges: its flow (addresses and ports, as
// bytes of the packet) and acknowledgement number.
struct PureAck {
  size_t flowOff = 0, flowLen = 0, ackOff = 0;
};

std::optional<PureAck> AsPureAck(const Packet& p) {
  size_t ip = 0;
  PureAck a;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    ip = size_t(p[0] & 15) * 4;
    if (p[9] != 6 || ip < 20 || ((p[6] & 0x3f) | p[7]) != 0) return std::nullopt;  // TCP, not a fragment
    a.flowOff = 12, a.flowLen = 8;
  } else if (p.size() >= 40 && (p[0] >> 4) == 6) {
    ip = 40;
    if (p[6] != 6) return std::nullopt;  // TCP right after the fixed header
    a.flowOff = 8, a.flowLen = 32;
  } else {
    return std::nullopt;
  }
  if (p.size() < ip + 20) return std::nullopt;
  const size_t tcp = size_t(p[ip + 12] >> 4) * 4;
  if (tcp < 20 || p.size() != ip + tcp || p[ip + 13] != 0x10) return std::nullopt;  // no data, ACK alone
  a.ackOff = ip + 8;
  return a;
}

uint32_t Load32(const uint8_t* b) { return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]; }

}  // namespace

bool SupersedesAck(const Packet& newer, const Packet& older) {
  auto n = AsPureAck(newer), o = AsPureAck(older);
  if (!n || !o || n->flowLen != o->flowLen || n->ackOff != o->ackOff || newer.size() != older.size()) return false;
  if (std::memcmp(newer.data() + n->flowOff, older.data() + o->flowOff, n->flowLen) != 0) return false;
  const size_t ports = n->ackOff - 8;
  if (std::memcmp(newer.data() + ports, older.data() + ports, 4) != 0) return false;
  return int32_t(Load32(newer.data() + n->ackOff) - Load32(older.data() + o->ackOff)) > 0;
}

err_t Stack::Impl::Output(struct netif* n, struct pbuf* p) {
  auto* s = static_cast<Stack*>(n->state);
  if (s->closed_) return ERR_IF;
  Packet pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  // A batch of received segments makes an acknowledgement each (every
  // second one, delayed ones at the end); while they wait to leave, the
  // latest of a run stands for the others, as offloading receivers do.
  // Each packet the tunnel carries costs the server as much as its bytes.
  if (!s->out_.empty() && SupersedesAck(pkt, s->out_.back())) {
    s->out_.back() = std::move(pkt);
    s->ackMerges_++;
    return ERR_OK;
  }
  s->out_.push_back(std::move(pkt));
  s->outReady_.Notify();
  return ERR_OK;
}

// What a stack's packets hold, counted as they are freed. Fragments wait in
// lwIP's reassembly queue past the stack's end, so each packet keeps the
// count alive (one thread: a plain count of references).
struct Stack::Holding {
  size_t bytes = 0;
  size_t refs = 1;
  void Release() {
    if (--refs == 0) delete this;
  }
};

namespace {

// A packet from the tunnel, its bytes right after this header in one block.
struct InPacket {
  struct pbuf_custom pc;  // first: lwIP hands back the pbuf
  Stack::Holding* holding;
  size_t size;  // the whole block
};
static_assert(sizeof(InPacket) % MEM_ALIGNMENT == 0);

void FreeInPacket(struct pbuf* p) {
  auto* in = reinterpret_cast<InPacket*>(p);
  in->holding->bytes -= in->size;
  in->holding->Release();
  std::free(in);
}

}  // namespace

struct pbuf* NewHeldBuffer(Stack::Holding* holding, u16_t capacity) {
  const size_t size = sizeof(InPacket) + capacity;
  auto* in = static_cast<InPacket*>(std::malloc(size));
  if (in == nullptr) return nullptr;
  in->holding = holding;
  in->size = size;
  in->pc.custom_free_function = FreeInPacket;
  uint8_t* payload = reinterpret_cast<uint8_t*>(in + 1);
  // PBUF_REF: lwIP never takes room before the data, where our fields lie.
  struct pbuf* p = pbuf_alloced_custom(PBUF_RAW, 0, PBUF_REF, &in->pc, payload, capacity);
  holding->refs++;
  holding->bytes += size;
  return p;
}

size_t Footprint(const struct pbuf* p) {
  size_t n = 0;
  for (; p != nullptr; p = p->next) {
    const bool ours = (p->flags & PBUF_FLAG_IS_CUSTOM) != 0 &&
                      reinterpret_cast<const struct pbuf_custom*>(p)->custom_free_function == FreeInPacket;
    n += ours ? reinterpret_cast<const InPacket*>(p)->size : sizeof(struct pbuf) + p->len;
  }
  return n;
}

namespace {

// The length an IP packet claims, or 0 when it claims less than its header
// or more than arrived.
size_t ClaimedLength(const uint8_t* data, size_t len) {
  size_t header = 0, total = 0;
  if ((data[0] >> 4) == 4) {
    header = std::max<size_t>(20, size_t(data[0] & 15) * 4);
    total = size_t(data[2]) << 8 | data[3];
  } else {
    header = 40;
    total = header + (size_t(data[4]) << 8 | data[5]);
  }
  return total < header || total > len ? 0 : total;
}

}  // namespace

Stack::Stack(asio::any_io_executor ex, Options opt)
    : ex_(ex),
      mtu_(opt.mtu > 0 ? opt.mtu : 1420),
      impl_(std::make_unique<Impl>()),
      nextPort_(static_cast<uint16_t>(0xC000 + std::random_device{}() % 0x4000)),
      outReady_(ex),
      budget_(opt.budget),
      holding_(new Holding) {}

size_t Stack::Held() const { return holding_->bytes; }

base::Result<std::shared_ptr<Stack>> Stack::Create(asio::any_io_executor ex, Options opt) {
  boost::system::error_code ec;
  auto local = asio::ip::make_address(opt.address, ec);
  using base::ErrorKind;
  if (ec) return base::Error::Of(ErrorKind::Config, "netstack: bad local address " + opt.address);
  if (opt.mtu != 0 && (opt.mtu < 576 || opt.mtu > 65535))
    return base::Error::Of(ErrorKind::Config, "netstack: bad MTU " + std::to_string(opt.mtu));
  if (local.is_v6() && opt.mtu != 0 && opt.mtu < 1280)
    return base::Error::Of(ErrorKind::Config, "netstack: IPv6 needs an MTU of at least 1280");
  auto s = std::make_shared<Stack>(ex, opt);
  s->local_ = local;
  for (const auto& d : opt.dns) {
    auto a = asio::ip::make_address(d, ec);
    if (!ec) s->dns_.push_back(a);
  }
  Acquire(ex);
  auto& nif = s->impl_->nif;
  if (!netif_add_noaddr(&nif, s.get(), Impl::Init, ip_input)) {
    Release();
    return base::Error::New("netstack: cannot add an interface");
  }
  s->impl_->added = true;
  ip_addr_t a = ToLwip(local);
  if (local.is_v4()) {
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    netif_set_addr(&nif, ip_2_ip4(&a), &mask, &gw);
  } else {
    netif_ip6_addr_set(&nif, 0, ip_2_ip6(&a));
    netif_ip6_addr_set_state(&nif, 0, IP6_ADDR_PREFERRED);
  }
  netif_set_up(&nif);
  netif_set_link_up(&nif);
  return s;
}

Stack::~Stack() {
  Close();
  holding_->Release();
}

void Stack::Close() {
  if (closed_) return;
  closed_ = true;
  auto members = members_;
  for (auto* m : members) m->Abort();
  members_.clear();
  if (impl_->added) {
    // Connections of this netif that outlived their owners (closing, TIME_WAIT).
    const u8_t idx = netif_get_index(&impl_->nif);
    for (struct tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs, &tcp_bound_pcbs}) {
      bool again = true;
      while (again) {
        again = false;
        for (struct tcp_pcb* pcb = *list; pcb != nullptr; pcb = pcb->next) {
          if (pcb->netif_idx == idx) {
            tcp_arg(pcb, nullptr);
            tcp_err(pcb, nullptr);
            tcp_abort(pcb);
            again = true;
            break;
          }
        }
      }
    }
    // Forget the address first: removing an addressed netif would abort
    // every connection bound to that address, another stack's included.
    ip4_addr_set_zero(ip_2_ip4(&impl_->nif.ip_addr));
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) impl_->nif.ip6_addr_state[i] = IP6_ADDR_INVALID;
    netif_remove(&impl_->nif);
    impl_->added = false;
    Release();
  }
  out_.clear();
  outReady_.Notify();
}

asio::awaitable<base::Result<size_t>> Stack::Read(std::vector<Packet>& out, size_t max) {
  auto self = shared_from_this();
  while (out_.empty() && !closed_) co_await outReady_.Wait();
  if (closed_) co_return ErrClosed();
  size_t n = 0;
  while (n < max && !out_.empty()) {
    out.push_back(std::move(out_.front()));
    out_.pop_front();
    n++;
  }
  co_return n;
}

void Stack::Write(std::span<const Packet> packets) {
  for (const auto& p : packets) Write(p.data(), p.size());
}

void Stack::Write(const uint8_t* data, size_t len) {
  if (closed_ || len < 20 || len > 0xFFFF) return;
  // Only packets for this stack's own address go in: nothing is forwarded
  // and nothing reaches another stack.
  const int version = data[0] >> 4;
  if (version == 4 && local_.is_v4()) {
    auto b = local_.to_v4().to_bytes();
    if (std::memcmp(data + 16, b.data(), 4) != 0) return;
  } else if (version == 6 && local_.is_v6()) {
    if (len < 40) return;
    auto b = local_.to_v6().to_bytes();
    if (std::memcmp(data + 24, b.data(), 16) != 0) return;
  } else {
    return;
  }
  // Only the length the packet claims is kept: lwIP trims a pbuf to it, but
  // over the C heap trimming frees nothing, and a large datagram claiming a
  // few bytes would hold all of its size while queued.
  const size_t total = ClaimedLength(data, len);
  if (total == 0) return;
  struct pbuf* p = NewHeldBuffer(holding_, static_cast<u16_t>(total));
  if (p == nullptr) return;
  std::memcpy(p->payload, data, total);
  p->len = p->tot_len = static_cast<u16_t>(total);
  inputNetif = netif_get_index(&impl_->nif);
  if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
  inputNetif = 0;
}

}  // namespace netstack
