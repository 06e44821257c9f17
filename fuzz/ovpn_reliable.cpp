// Sequences of server packets, ticks, TLS writes and reads into a reliable
// control channel. Bit 0 of the first byte turns tls-auth on. The rest is a
// list of records [kind][bytes...]; kind % 8 says what happens:
//   0: the clock moves on by the next byte times 50 ms, then a tick
//   1: a TLS write of (next 2 bytes) % 4096 bytes
//   2: a read into a buffer of the next byte + 1 bytes
//   3: a raw datagram of the next byte's length
//   4-7: a packet the server builds and authenticates, from 4 bytes:
//        kind, session and key id; message id near recvNext; acks; packet id
// A message's opcode and payload depend only on its id, so the TLS bytes
// delivered must be exactly the in-order payloads of the TLS messages.
// Checked after every record: the bounds, the order of delivery, and that
// every datagram sent decodes, from our session, with sane acknowledgements.
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "ovpn/reliable.h"

using namespace ovpn;

namespace {

const SessionId kClient = {1, 2, 3, 4, 5, 6, 7, 8};
const SessionId kServer = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
const SessionId kOther = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0x01};

TlsAuth Auth(int64_t dir) {
  StaticKey k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 7 + 3);
  auto a = TlsAuth::Create(k, dir, "SHA1", 0x5f5e1000);
  if (!a.ok()) __builtin_trap();
  return **a;
}

uint32_t mix(uint32_t i) { return i * 2654435761u; }
// What the server sends as message i: its hard reset at 0, otherwise mostly
// TLS messages, some of another reliable opcode that carries no TLS bytes.
uint8_t opOf(uint32_t i) {
  if (i == 0) return P_CONTROL_HARD_RESET_SERVER_V2;
  return (mix(i) >> 13) % 7 == 0 ? P_CONTROL_HARD_RESET_CLIENT_V2 : P_CONTROL_V1;
}
std::vector<uint8_t> payloadOf(uint32_t i) {
  if (opOf(i) != P_CONTROL_V1) return {};
  std::vector<uint8_t> p((mix(i) >> 20) % 1200);
  for (size_t j = 0; j < p.size(); j++) p[j] = static_cast<uint8_t>(i * 131 + j * 7);
  return p;
}

struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
};

struct Rig {
  explicit Rig(bool withAuth)
      : ch(kClient, withAuth ? std::optional<TlsAuth>(Auth(1)) : std::nullopt),
        server(withAuth ? std::optional<TlsAuth>(Auth(0)) : std::nullopt) {}

  ReliableChannel ch;
  std::optional<TlsAuth> server;
  ReliableChannel::TimePoint now = ReliableChannel::TimePoint{} + std::chrono::hours(1);
  std::vector<uint8_t> expected;  // in-order TLS bytes of messages 0 .. modelNext-1
  uint32_t modelNext = 0;
  size_t readSoFar = 0;
  std::set<uint32_t> serverSent;   // message ids the server sent
  uint32_t clientPID = 0;
  uint32_t writeSeed = 0;
  // Without tls-auth a raw datagram can pass for the server's: the model
  // no longer knows what was delivered, and only the bounds are checked.
  bool broken = false;

  void send(ControlPacket& p) {
    if (p.op != P_ACK_V1 && p.op != P_CONTROL_SOFT_RESET_V1) serverSent.insert(p.msgID);
    auto d = p.Encode(server ? &*server : nullptr);
    // Before the server's hard reset any session id may become the server's.
    const bool ours = (!ch.RemoteKnown() || p.sessionID == ch.RemoteSession()) &&
                      (p.acks.empty() || p.remoteSession == kClient);
    auto r = ch.Receive(d, now);
    if (broken) return;
    if (r.other && ((p.keyID & 7) == 0 || !ours)) __builtin_trap();
    if (r.authentic && !ours) __builtin_trap();
    if (r.remoteLearned && (p.op != P_CONTROL_HARD_RESET_SERVER_V2 || !ch.RemoteKnown())) __builtin_trap();
  }

  void check() {
    if (ch.RecvBufCount() > ReliableChannel::kRecvWindow) __builtin_trap();
    if (ch.UnackedCount() > ReliableChannel::kSendWindow) __builtin_trap();
    if (ch.PendingBytes() > ReliableChannel::kMaxPending) __builtin_trap();
    if (ch.Buffered() >= ReliableChannel::kMaxTLSIn + 1200) __builtin_trap();
    // Delivery in order: what was read plus what waits is the model's stream.
    while (!broken && modelNext != ch.RecvNext()) {
      auto p = payloadOf(modelNext++);
      expected.insert(expected.end(), p.begin(), p.end());
    }
    if (!broken && readSoFar + ch.Buffered() != expected.size()) __builtin_trap();

    for (const auto& d : ch.TakeDatagrams()) {
      auto p = DecodeControl(d, server ? &*server : nullptr);
      if (!p.ok() || p->sessionID != kClient || p->keyID != 0) __builtin_trap();
      if (server && p->authPID != ++clientPID) __builtin_trap();
      if (p->acks.size() > ReliableChannel::kMaxAcks) __builtin_trap();
      if (!p->acks.empty() && (!ch.RemoteKnown() || p->remoteSession != ch.RemoteSession())) __builtin_trap();
      for (uint32_t a : p->acks)
        if (!broken && !serverSent.count(a)) __builtin_trap();
      if (p->op == P_ACK_V1) {
        if (p->acks.empty()) __builtin_trap();
      } else if (p->op == P_CONTROL_V1 || p->op == P_CONTROL_HARD_RESET_CLIENT_V2) {
        if (p->msgID >= ch.NextMsgID() || p->payload.size() > ReliableChannel::kMaxPayload) __builtin_trap();
      } else {
        __builtin_trap();
      }
    }
    (void)ch.DropLine(now);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  Rig rig(data[0] & 1);
  if (rig.ch.SendHardReset(rig.now)) __builtin_trap();
  rig.check();

  while (!in.empty()) {
    const uint8_t kind = in.byte();
    switch (kind % 8) {
      case 0:
        rig.now += std::chrono::milliseconds(50) * in.byte();
        rig.ch.Tick(rig.now);
        break;
      case 1: {
        const size_t hi = in.byte();
        const size_t n = (hi << 8 | in.byte()) % 4096;
        std::vector<uint8_t> bytes(n, static_cast<uint8_t>(rig.writeSeed++));
        const size_t before = rig.ch.PendingBytes();
        auto w = rig.ch.Write(bytes, rig.now);
        if (w.ok() ? *w != n : !w.error().Is(ErrControlBacklog())) __builtin_trap();
        if (!w.ok() && rig.ch.PendingBytes() != before) __builtin_trap();
        break;
      }
      case 2: {
        std::vector<uint8_t> buf(size_t{in.byte()} + 1);
        const size_t got = rig.ch.Read(buf);
        if (!rig.broken && (rig.readSoFar + got > rig.expected.size() ||
                            (got > 0 && std::memcmp(buf.data(), rig.expected.data() + rig.readSoFar, got) != 0)))
          __builtin_trap();
        rig.readSoFar += got;
        break;
      }
      case 3: {
        std::vector<uint8_t> raw(in.byte());
        for (auto& b : raw) b = in.byte();
        auto r = rig.ch.Receive(raw, rig.now);
        // Without tls-auth a raw datagram may be a valid packet; with it, it
        // cannot pass the HMAC.
        if (rig.server && r.authentic) __builtin_trap();
        if (r.dropped == ControlDrop::None && r.authentic) rig.broken = true;
        break;
      }
      default: {
        const uint8_t a = in.byte(), b = in.byte(), c = in.byte(), d = in.byte();
        ControlPacket p;
        switch (a & 3) {
          case 0:
          case 1:
            p.msgID = rig.ch.RecvNext() + static_cast<uint32_t>(static_cast<int8_t>(b) / 4);
            p.op = opOf(p.msgID);
            p.payload = payloadOf(p.msgID);
            break;
          case 2:
            p.op = P_ACK_V1;
            break;
          case 3:
            p.op = P_CONTROL_SOFT_RESET_V1;
            p.msgID = b;
            break;
        }
        p.keyID = (a >> 2 & 7) == 7 ? 1 : 0;
        p.sessionID = (a >> 5 & 7) == 7 ? kOther : kServer;
        for (int i = 0; i < (c & 3); i++) p.acks.push_back(rig.ch.NextMsgID() - 1 - ((c >> 2) + i) % 16);
        p.remoteSession = (c >> 6) == 3 ? kOther : kClient;
        if (rig.server && (d & 7) == 0) rig.server->pid -= d >> 3;  // an old or repeated packet id
        rig.send(p);
        break;
      }
    }
    rig.check();
  }
  return 0;
}
