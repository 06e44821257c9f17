#include "netstack/tcp_conn.h"

#include <algorithm>

#include "base/net.h"

namespace netstack {

namespace {

base::error_code ToErrorCode(err_t e) {
  namespace ae = asio::error;
  switch (e) {
    case ERR_RST: return ae::connection_reset;
    case ERR_ABRT: return ae::connection_aborted;
    case ERR_CLSD: return ae::not_connected;
    default: return ae::broken_pipe;
  }
}

// lwIP's own choice of a local port skips every port held by any
// connection of the process (its lists serve every tunnel), TIME_WAIT
// included: that allowed 16,384 connections a minute for the whole engine.
// Each stack chooses its ports instead, counting on from a random start of
// its own (a server learns nothing of other tunnels' connections), and a
// port may repeat across destinations, as a kernel's does: with
// SOF_REUSEADDR binds may share a port, and connect refuses only a 5-tuple
// in use (ERR_USE).
constexpr u16_t kFirstEphemeral = 0xC000;
constexpr int kPortTries = 32;

// Frees a 5-tuple of this stack that has waited in TIME_WAIT for a second
// or more, as Linux lets an outgoing connection do (it also checks
// timestamps, which lwIP lacks). The risk left is a segment of the old
// connection delayed by more than a second landing in the new one's
// window: about one in a thousand for such a stray segment, against
// connections refused outright once a destination's ports run out.
bool ReuseTimeWait(u8_t netif, const ip_addr_t& local, u16_t localPort, const ip_addr_t& remote, u16_t remotePort) {
  for (struct tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) {
    if (p->netif_idx != netif || p->callback_arg != nullptr || p->local_port != localPort ||
        p->remote_port != remotePort || !ip_addr_cmp(&p->remote_ip, &remote) || !ip_addr_cmp(&p->local_ip, &local))
      continue;
    if (static_cast<u32_t>(tcp_ticks - p->tmr) * TCP_SLOW_INTERVAL < 1000) return false;
    tcp_abort(p);
    return true;
  }
  return false;
}

}  // namespace

TcpConn::TcpConn(std::shared_ptr<Stack> stack, struct tcp_pcb* pcb)
    : stack_(std::move(stack)), pcb_(pcb), readable_(stack_->Executor()), writable_(stack_->Executor()) {
  stack_->Join(this);
  Attach();
}

TcpConn::~TcpConn() {
  // Like closing a socket: graceful, so data already queued and the FIN
  // still reach the peer (lwIP resets only if unread data is left).
  Close();
  stack_->Leave(this);
}

void TcpConn::Attach() {
  tcp_arg(pcb_, this);
  tcp_recv(pcb_, OnRecv);
  tcp_sent(pcb_, OnSent);
  tcp_err(pcb_, OnErr);
  tcp_nagle_disable(pcb_);
  ip_set_option(pcb_, SOF_KEEPALIVE);
}

void TcpConn::Detach() {
  if (pcb_ == nullptr) return;
  tcp_arg(pcb_, nullptr);
  tcp_recv(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
}

void TcpConn::Fail(err_t e) {
  if (err_ == ERR_OK) err_ = e;
  readable_.Notify();
  writable_.Notify();
}

err_t TcpConn::OnRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
  auto* c = static_cast<TcpConn*>(arg);
  if (c == nullptr) {
    // Nobody reads any more: accept and drop.
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (p == nullptr) {
    c->eof_ = true;
    // Both ways are done once our own end was sent: lwIP finishes the close
    // alone and frees a TIME_WAIT pcb without a word, so let go of it now.
    if (pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2 || pcb->state == CLOSING ||
        pcb->state == TIME_WAIT) {
      c->Detach();
      c->pcb_ = nullptr;
    }
  } else {
    c->queue(p);
  }
  c->readable_.Notify();
  return ERR_OK;
}

namespace {

// A segment holds its whole packet and the pbuf's bookkeeping: kept as they
// are, a window's worth of one-byte segments (which the server chooses)
// would hold a hundred times the window. Small ones are copied together.
constexpr u16_t kSmallSegment = 512;
constexpr u16_t kRunSize = 8192;

}  // namespace

void TcpConn::queue(struct pbuf* p) {
  const bool open = run_ != nullptr && rx_.back() == run_;
  // A chain of small segments (delivered together once a hole is filled)
  // is as wasteful as one, and so is a segment in a packet much larger than
  // its data (IPv6 options); whatever fits an open run goes there, so that
  // small segments between large ones cannot each open a run.
  const bool sparse = p->tot_len < size_t{kSmallSegment} * pbuf_clen(p) || Footprint(p) > 2 * size_t{p->tot_len} + 512;
  if (!sparse && !(open && run_->tot_len + p->tot_len <= kRunSize)) {
    rx_.push_back(p);
    return;
  }
  for (u16_t off = 0; off < p->tot_len;) {
    if (run_ == nullptr || rx_.back() != run_ || run_->tot_len == kRunSize) {
      // Counted in the stack's budget like the packets it replaces.
      struct pbuf* run = NewHeldBuffer(stack_->holding_, kRunSize);
      if (run == nullptr) {
        // Out of memory: what is left goes as it came.
        rx_.push_back(pbuf_free_header(p, off));
        return;
      }
      run->len = run->tot_len = 0;
      rx_.push_back(run);
      run_ = run;
    }
    const u16_t room = static_cast<u16_t>(kRunSize - run_->tot_len);
    const u16_t n = pbuf_copy_partial(p, static_cast<uint8_t*>(run_->payload) + run_->len,
                                      std::min<u16_t>(room, static_cast<u16_t>(p->tot_len - off)), off);
    run_->len = static_cast<u16_t>(run_->len + n);
    run_->tot_len = run_->len;
    off = static_cast<u16_t>(off + n);
  }
  pbuf_free(p);
}

err_t TcpConn::OnSent(void* arg, struct tcp_pcb*, u16_t) {
  if (auto* c = static_cast<TcpConn*>(arg)) c->writable_.Notify();
  return ERR_OK;
}

void TcpConn::OnErr(void* arg, err_t err) {
  // lwIP has already freed the PCB.
  auto* c = static_cast<TcpConn*>(arg);
  if (c == nullptr) return;
  c->pcb_ = nullptr;
  c->Fail(err);
}

err_t TcpConn::OnConnected(void* arg, struct tcp_pcb*, err_t) {
  if (auto* c = static_cast<TcpConn*>(arg)) {
    c->connecting_ = false;
    c->writable_.Notify();
  }
  return ERR_OK;
}

asio::awaitable<err_t> TcpConn::Connect(const ip_addr_t& ip, u16_t port) {
  auto self = shared_from_this();
  connecting_ = true;
  err_t e = tcp_connect(pcb_, &ip, port, OnConnected);
  if (e != ERR_OK) {
    connecting_ = false;
    co_return e;
  }
  while (connecting_ && err_ == ERR_OK && !closed_) co_await writable_.Wait();
  if (closed_) co_return ERR_CLSD;
  co_return err_;
}

size_t TcpConn::TryRead(asio::mutable_buffer b, base::error_code& ec) {
  ec = {};
  if (closed_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  auto* dst = static_cast<uint8_t*>(b.data());
  size_t want = b.size(), got = 0;
  while (got < want && !rx_.empty()) {
    struct pbuf* p = rx_.front();
    size_t n = pbuf_copy_partial(p, dst + got, static_cast<u16_t>(std::min<size_t>(want - got, 0xFFFF)),
                                 static_cast<u16_t>(rxOff_));
    got += n;
    rxOff_ += n;
    if (rxOff_ >= p->tot_len) {
      rx_.pop_front();
      if (p == run_) run_ = nullptr;
      pbuf_free(p);
      rxOff_ = 0;
    }
  }
  if (got > 0) {
    // Open the window again, in pieces lwIP's 16-bit length can carry.
    if (pcb_ != nullptr) {
      for (size_t left = got; left > 0;) {
        u16_t piece = static_cast<u16_t>(std::min<size_t>(left, 0xFFFF));
        tcp_recved(pcb_, piece);
        left -= piece;
      }
    }
    return got;
  }
  if (eof_) ec = asio::error::eof;
  else if (err_ != ERR_OK) ec = ToErrorCode(err_);
  else ec = asio::error::would_block;
  return 0;
}

asio::awaitable<base::error_code> TcpConn::WaitReadable() {
  auto self = shared_from_this();
  if (rx_.empty() && !eof_ && err_ == ERR_OK && !closed_) co_await readable_.Wait();
  if (closed_) co_return asio::error::operation_aborted;
  co_return base::error_code();
}

asio::awaitable<std::pair<base::error_code, size_t>> TcpConn::ReadSome(asio::mutable_buffer b) {
  auto self = shared_from_this();
  while (true) {
    base::error_code ec;
    size_t n = TryRead(b, ec);
    if (ec != asio::error::would_block) co_return std::pair{ec, n};
    if (auto wec = co_await WaitReadable()) co_return std::pair{wec, size_t(0)};
  }
}

asio::awaitable<base::error_code> TcpConn::WriteAll(asio::const_buffer b) {
  auto self = shared_from_this();
  auto* src = static_cast<const uint8_t*>(b.data());
  size_t left = b.size();
  while (left > 0) {
    if (closed_) co_return asio::error::bad_descriptor;
    if (pcb_ == nullptr || err_ != ERR_OK) co_return ToErrorCode(err_ != ERR_OK ? err_ : static_cast<err_t>(ERR_CLSD));
    size_t room = std::min<size_t>({tcp_sndbuf(pcb_), left, 0xFFFF});
    if (room == 0 || tcp_sndqueuelen(pcb_) >= TCP_SND_QUEUELEN - 1) {
      tcp_output(pcb_);
      co_await writable_.Wait();
      continue;
    }
    err_t e = tcp_write(pcb_, src, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY | (left > room ? TCP_WRITE_FLAG_MORE : 0));
    if (e == ERR_MEM) {
      tcp_output(pcb_);
      co_await writable_.Wait();
      continue;
    }
    if (e != ERR_OK) co_return ToErrorCode(e);
    src += room;
    left -= room;
  }
  if (pcb_ != nullptr) tcp_output(pcb_);
  co_return base::error_code();
}

void TcpConn::CloseWrite() {
  if (pcb_ == nullptr || closed_) return;
  tcp_shutdown(pcb_, 0, 1);
}

void TcpConn::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto* p : rx_) pbuf_free(p);
  rx_.clear();
  run_ = nullptr;
  if (pcb_ != nullptr) {
    struct tcp_pcb* pcb = pcb_;
    Detach();
    pcb_ = nullptr;
    // A graceful close; lwIP finishes it (or gives up) on its own.
    if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  readable_.Notify();
  writable_.Notify();
}

void TcpConn::Abort() {
  if (pcb_ != nullptr) {
    struct tcp_pcb* pcb = pcb_;
    Detach();
    pcb_ = nullptr;
    tcp_abort(pcb);
  }
  if (err_ == ERR_OK) err_ = ERR_ABRT;
  Close();
}

// ---- Dial and listen ---------------------------------------------------------

asio::awaitable<base::Result<base::StreamPtr>> Stack::Dial(base::Context ctx, std::string network,
                                                           std::string addr) {
  auto self = shared_from_this();
  const std::string what = "dial " + network + " " + addr;
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return base::Error::New(what + ": unknown network " + network);
  auto hp = base::SplitHostPort(addr);
  if (!hp) co_return base::Error::Prefix("dial " + network + ": ", hp.error());
  unsigned short port = 0;
  if (!base::ParsePort(hp->second, port))
    co_return base::Error::New("dial " + network + ": address " + addr + ": invalid port");

  std::vector<asio::ip::address> ips;
  boost::system::error_code pec;
  auto literal = asio::ip::make_address(hp->first, pec);
  if (!pec) {
    ips.push_back(literal);
  } else {
    auto r = co_await Resolve(ctx, hp->first);
    if (!r) co_return base::Error::Prefix("dial " + network + " " + addr + ": ", r.error());
    ips = std::move(*r);
  }
  if (closed_) co_return base::Error::Prefix(what + ": ", ErrClosed());

  base::Error last;
  for (const auto& ip : ips) {
    if ((network == "tcp4" && !ip.is_v4()) || (network == "tcp6" && !ip.is_v6())) continue;
    const std::string target = base::JoinHostPort(ip.to_string(), std::to_string(port));
    if (ip.is_v4() != local_.is_v4()) {  // the stack has one address, of one family
      last = base::Error::New("dial tcp " + target + ": connect: network is unreachable");
      continue;
    }
    ip_addr_t dst = ToLwip(ip);
    const ip_addr_t src = ToLwip(local_);
    std::shared_ptr<TcpConn> conn;
    base::Result<err_t> r = ERR_USE;
    for (int tries = 0; tries < kPortTries && r && *r == ERR_USE; tries++) {
      struct tcp_pcb* pcb = tcp_new_ip_type(ip.is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
      if (pcb == nullptr) co_return base::Error::New("dial tcp " + target + ": cannot allocate memory");
      tcp_bind_netif(pcb, &impl_->nif);
      ip_set_option(pcb, SOF_REUSEADDR);
      ip_addr_t any;
      ip_addr_set_any(ip.is_v6(), &any);
      const u16_t localPort = nextPort_;
      nextPort_ = nextPort_ == 0xFFFF ? kFirstEphemeral : static_cast<u16_t>(nextPort_ + 1);
      err_t be = tcp_bind(pcb, &any, localPort);
      if (be == ERR_USE) {  // a listener's port
        tcp_abort(pcb);
        continue;
      }
      if (be != ERR_OK) {
        tcp_abort(pcb);
        co_return base::Error::New("dial tcp " + target + ": bind: " + Reason(be));
      }
      conn = std::make_shared<TcpConn>(self, pcb);
      auto connect = [&]() {
        return base::Race<err_t>(ctx, [](std::shared_ptr<TcpConn> c, ip_addr_t d,
                                         u16_t p) -> asio::awaitable<base::Result<err_t>> {
          co_return co_await c->Connect(d, p);
        }(conn, dst, static_cast<u16_t>(port)));
      };
      r = co_await connect();
      if (r && *r == ERR_USE &&
          ReuseTimeWait(netif_get_index(&impl_->nif), src, localPort, dst, static_cast<u16_t>(port)))
        r = co_await connect();
      if (r && *r == ERR_USE) conn->Abort();
    }
    if (!r) {
      conn->Abort();
      if (r.error() == base::ErrDeadlineExceeded())
        co_return base::Error::Wrap("dial tcp " + target + ": i/o timeout", r.error());
      co_return base::Error::Wrap("dial tcp " + target + ": operation was canceled", r.error());
    }
    if (*r == ERR_OK) co_return base::StreamPtr(conn);
    if (*r != ERR_USE) conn->Abort();  // ERR_USE: every try's own connection is gone already
    last = base::Error::New("dial tcp " + target + ": connect: " + Reason(*r), *r == ERR_ABRT);
  }
  if (!last) last = base::Error::New(what + ": no suitable address found");
  co_return last;
}

struct TcpListener::Impl {
  struct tcp_pcb* pcb = nullptr;
  std::deque<std::shared_ptr<TcpConn>> ready;
  std::unique_ptr<base::Event> event;
  bool closed = false;

  static err_t OnAccept(void* arg, struct tcp_pcb* newpcb, err_t err) {
    auto* l = static_cast<TcpListener*>(arg);
    if (l == nullptr || err != ERR_OK || newpcb == nullptr) return ERR_VAL;
    l->impl_->ready.push_back(std::make_shared<TcpConn>(l->stack_, newpcb));
    l->impl_->event->Notify();
    return ERR_OK;
  }
};

TcpListener::TcpListener(std::shared_ptr<Stack> stack) : stack_(std::move(stack)), impl_(std::make_unique<Impl>()) {
  impl_->event = std::make_unique<base::Event>(stack_->Executor());
  stack_->Join(this);
}

TcpListener::~TcpListener() {
  Close();
  stack_->Leave(this);
}

void TcpListener::Close() {
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->pcb != nullptr) {
    tcp_arg(impl_->pcb, nullptr);
    tcp_accept(impl_->pcb, nullptr);
    tcp_close(impl_->pcb);
    impl_->pcb = nullptr;
  }
  impl_->ready.clear();
  impl_->event->Notify();
}

asio::awaitable<base::Result<base::StreamPtr>> TcpListener::Accept() {
  auto self = shared_from_this();
  while (impl_->ready.empty() && !impl_->closed) co_await impl_->event->Wait();
  if (impl_->closed) co_return ErrClosed();
  auto c = impl_->ready.front();
  impl_->ready.pop_front();
  co_return base::StreamPtr(c);
}

base::Result<std::shared_ptr<TcpListener>> Stack::Listen(uint16_t port) {
  if (closed_) return ErrClosed();
  struct tcp_pcb* pcb = tcp_new_ip_type(local_.is_v4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (pcb == nullptr) return base::Error::New("listen: cannot allocate memory");
  tcp_bind_netif(pcb, &impl_->nif);
  ip_addr_t a = ToLwip(local_);
  if (err_t e = tcp_bind(pcb, &a, port); e != ERR_OK) {
    tcp_abort(pcb);
    return base::Error::New(std::string("listen: bind: ") + Reason(e));
  }
  struct tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, 255);
  if (lpcb == nullptr) {
    tcp_abort(pcb);
    return base::Error::New("listen: cannot allocate memory");
  }
  auto l = std::make_shared<TcpListener>(shared_from_this());
  l->impl_->pcb = lpcb;
  tcp_arg(lpcb, l.get());
  tcp_accept(lpcb, TcpListener::Impl::OnAccept);
  return l;
}

}  // namespace netstack
