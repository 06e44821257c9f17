// ACKs from a TCP peer to the stack's sender while it has data in flight:
// their options (SACK blocks among them, raw or placed inside what is
// outstanding), acknowledgement numbers and duplicates drive loss recovery,
// pacing and the congestion window. The harness plays the server by hand.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <cstring>

#include "netstack/netstack.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}
uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

struct Rig {
  asio::io_context ioc;
  // Between connections nothing may be pending; the loop must not stop.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::shared_ptr<netstack::Stack> stack;
  base::StreamPtr conn;
  uint16_t clientPort = 0;
  uint32_t serverSeq = 1000, clientIss = 0, clientNext = 0, acked = 0;
  bool established = false;
  std::vector<netstack::Packet> sent;  // what the stack sent since the last look
  int inputs = 0;

  // A segment from the server (10.0.0.2:80) to the client.
  void Send(uint8_t flags, uint32_t seq, uint32_t ack, const uint8_t* opts, size_t optLen) {
    const size_t tcpLen = 20 + optLen;
    std::vector<uint8_t> p(20 + tcpLen);
    p[0] = 0x45;
    Put16(&p[2], uint32_t(p.size()));
    p[8] = 64;
    p[9] = 6;
    const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 1};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    Put16(&p[10], Checksum(p.data(), 20));
    uint8_t* t = &p[20];
    Put16(t, 80);
    Put16(t + 2, clientPort);
    Put32(t + 4, seq);
    Put32(t + 8, ack);
    t[12] = uint8_t((tcpLen / 4) << 4);
    t[13] = flags;
    Put16(t + 14, 0xFFFF);
    std::memcpy(t + 20, opts, optLen);
    uint32_t pseudo = (10 << 8) + 0 + (0 << 8) + 2 + (10 << 8) + 0 + (0 << 8) + 1 + 6 + uint32_t(tcpLen);
    Put16(t + 16, Checksum(t, tcpLen, pseudo));
    stack->Write(p.data(), p.size());
  }

  // Takes what the stack sent: the client's SYN, and how far its data went.
  void Drain() {
    ioc.poll();
    std::vector<netstack::Packet> out;
    out.swap(sent);
    for (auto& p : out) {
      if (p.size() < 40 || p[9] != 6) continue;
      const uint8_t* t = p.data() + (p[0] & 15) * 4;
      const size_t hl = (t[12] >> 4) * 4, payload = p.size() - (t - p.data()) - hl;
      const uint32_t seq = Get32(t + 4);
      if (t[13] & 0x02) {  // SYN
        clientPort = uint16_t((t[0] << 8) | t[1]);
        clientIss = seq;
        clientNext = acked = seq + 1;
        continue;
      }
      if (int32_t(seq + uint32_t(payload) - clientNext) > 0) clientNext = seq + uint32_t(payload);
    }
  }

  // A new stack each time, so that nothing of the last connection (up to 4 MiB
  // unacknowledged) lingers.
  void Connect() {
    established = false;
    conn.reset();
    if (stack) stack->Close();
    ioc.poll();
    sent.clear();
    stack = *netstack::Stack::Create(ioc.get_executor(), {"10.0.0.1", {}, 1420});
    asio::co_spawn(ioc, [](Rig* r, std::shared_ptr<netstack::Stack> st) -> asio::awaitable<void> {
      std::vector<netstack::Packet> out;
      while (true) {
        out.clear();
        if (!co_await st->Read(out, 1024)) co_return;
        for (auto& p : out) r->sent.push_back(std::move(p));
      }
    }(this, stack), asio::detached);
    asio::co_spawn(ioc, [](Rig* r) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto st = r->stack;
      auto c = co_await st->Dial(base::Context::Background(ex).WithTimeout(1h), "tcp", "10.0.0.2:80");
      if (!c) co_return;
      r->conn = *c;
      auto conn = *c;
      // Plenty to send, so that data is always in flight.
      static const std::vector<char> block(1 << 20, 'x');
      while (!co_await conn->WriteAll(asio::buffer(block))) {
      }
    }(this), asio::detached);
    ioc.poll();
    Drain();
    // SYN-ACK: MSS 1400, SACK permitted, window scale 7.
    const uint8_t opts[] = {2, 4, 0x05, 0x78, 4, 2, 1, 3, 3, 7};
    uint8_t padded[12] = {};
    std::memcpy(padded, opts, sizeof opts);
    Send(0x12, serverSeq, clientNext, padded, sizeof padded);
    ioc.poll();
    Drain();
    established = conn != nullptr;
  }

  Rig() { Connect(); }
};

}  // namespace

// Records: [ack step][mode][length][bytes]. Mode 0: the bytes are the raw
// options; mode 1: they are pairs of 16-bit offsets, made SACK blocks
// inside what is outstanding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  // A fresh connection now and then: earlier inputs may have ended this one.
  if (!rig.established || ++rig.inputs % 4096 == 0) rig.Connect();
  if (!rig.established) return 0;
  size_t i = 0;
  while (i + 3 <= size) {
    const uint8_t step = data[i], mode = data[i + 1];
    size_t len = std::min<size_t>(data[i + 2], size - i - 3);
    const uint8_t* body = data + i + 3;
    i += 3 + len;
    rig.Drain();
    const uint32_t outstanding = rig.clientNext - rig.acked;
    const uint32_t ack = rig.acked + uint32_t(uint64_t(outstanding) * step / 255);
    uint8_t opts[40] = {};
    size_t optLen = 0;
    if (mode & 1) {
      size_t blocks = std::min<size_t>(len / 4, 4);
      opts[0] = opts[1] = 1;  // NOPs
      opts[2] = 5;
      opts[3] = uint8_t(2 + 8 * blocks);
      for (size_t b = 0; b < blocks; b++) {
        uint32_t left = (body[4 * b] << 8) | body[4 * b + 1], right = (body[4 * b + 2] << 8) | body[4 * b + 3];
        Put32(&opts[4 + 8 * b], ack + left * 16);
        Put32(&opts[8 + 8 * b], ack + left * 16 + right * 16);
      }
      optLen = blocks ? 4 + 8 * blocks : 0;
    } else {
      optLen = std::min<size_t>(len, 40);
      std::memcpy(opts, body, optLen);
    }
    optLen = (optLen + 3) / 4 * 4;
    rig.Send(0x10, rig.serverSeq + 1, ack, opts, optLen);
    if (int32_t(ack - rig.acked) > 0) rig.acked = ack;
    rig.ioc.poll();
  }
  // Timers (pacing, retransmission) run too, now and then.
  if (rig.inputs % 64 == 0) rig.ioc.run_for(std::chrono::milliseconds(2));
  rig.Drain();
  return 0;
}
