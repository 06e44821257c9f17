// The reliable control channel against a scripted server, with a hand-driven
// clock: what goes out (message ids, acknowledgements, tls-auth packet ids),
// retransmission timing, in-order delivery, the bounds, and the packets it
// must refuse.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ovpn/reliable.h"
#include "ovpn/tls_crypt.h"

namespace {

using namespace ovpn;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using TimePoint = ReliableChannel::TimePoint;

const SessionId kClient = {1, 2, 3, 4, 5, 6, 7, 8};
const SessionId kServer = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
const SessionId kOther = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0x01};

TlsAuth Auth(int64_t dir) {
  StaticKey k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 7 + 3);
  auto a = TlsAuth::Create(k, dir, "SHA1", 0x5f5e1000);
  EXPECT_TRUE(a.ok());
  return **a;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Bytes that differ with their position, so a misplaced piece shows.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + i / 251 + seed);
  return b;
}

// A client packet in short form: "op4 #1 ack[0] 300B", "ack[2 3]".
std::string Describe(const ControlPacket& p) {
  std::string s = p.op == P_ACK_V1 ? "" : "op" + std::to_string(p.op) + " #" + std::to_string(p.msgID);
  if (!p.acks.empty()) {
    s += s.empty() ? "ack[" : " ack[";
    for (size_t i = 0; i < p.acks.size(); i++) s += (i ? " " : "") + std::to_string(p.acks[i]);
    s += "]";
  }
  if (!p.payload.empty()) s += " " + std::to_string(p.payload.size()) + "B";
  return s;
}

// The client's channel and the server's side of the wire: the server's
// tls-auth (key direction 0 against the client's 1) authenticates what the
// server sends and checks what the client sends.
struct Rig {
  explicit Rig(bool withAuth = true)
      : ch(kClient, withAuth ? std::optional<TlsAuth>(Auth(1)) : std::nullopt),
        server(withAuth ? std::optional<TlsAuth>(Auth(0)) : std::nullopt) {}

  // A server message: the hard reset for id 0, else a TLS message.
  static ControlPacket Msg(uint32_t id, Bytes payload = {}, std::vector<uint32_t> acks = {}) {
    ControlPacket p;
    p.op = id == 0 ? P_CONTROL_HARD_RESET_SERVER_V2 : P_CONTROL_V1;
    p.sessionID = kServer;
    p.msgID = id;
    p.payload = std::move(payload);
    p.acks = std::move(acks);
    p.remoteSession = kClient;
    return p;
  }
  static ControlPacket Ack(std::vector<uint32_t> acks) {
    ControlPacket p = Msg(0, {}, std::move(acks));
    p.op = P_ACK_V1;
    return p;
  }

  Bytes Pack(const ControlPacket& p) { return p.Encode(server ? &*server : nullptr); }
  ControlResult Recv(const ControlPacket& p) { return ch.Receive(Pack(p), now); }

  // What the client sent since the last call, decoded as the server does.
  std::vector<ControlPacket> Sent() {
    std::vector<ControlPacket> out;
    for (const auto& d : ch.TakeDatagrams()) {
      auto p = DecodeControl(d, server ? &*server : nullptr);
      EXPECT_TRUE(p.ok()) << p.error().Message();
      if (!p) continue;
      EXPECT_EQ(p->sessionID, kClient);
      if (!p->acks.empty()) {
        EXPECT_EQ(p->remoteSession, kServer) << "acknowledgements name the server's session";
      }
      out.push_back(std::move(*p));
    }
    return out;
  }
  std::vector<std::string> SentShort() {
    std::vector<std::string> s;
    for (const auto& p : Sent()) s.push_back(Describe(p));
    return s;
  }

  // Hard reset out, the server's hard reset (acknowledging it) in.
  void Open() {
    ASSERT_FALSE(ch.SendHardReset(now));
    Sent();
    auto r = Recv(Msg(0, {}, {0}));
    ASSERT_TRUE(r.remoteLearned);
    Sent();
  }

  ReliableChannel ch;
  std::optional<TlsAuth> server;
  TimePoint now = TimePoint{} + 1h;
};

TEST(Reliable, HardResetIsMessageZero) {
  for (bool withAuth : {true, false}) {
    SCOPED_TRACE(withAuth ? "tls-auth" : "no tls-auth");
    Rig rig(withAuth);
    ASSERT_FALSE(rig.ch.SendHardReset(rig.now));
    auto d = rig.ch.TakeDatagrams();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].size(), withAuth ? 42u : 14u);
    auto p = DecodeControl(d[0], rig.server ? &*rig.server : nullptr);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(Describe(*p), "op7 #0");
    EXPECT_EQ(p->authPID, withAuth ? 1u : 0u);
    EXPECT_EQ(rig.ch.UnackedCount(), 1u);
    EXPECT_TRUE(rig.ch.SendHardReset(rig.now)) << "only as the first message";
  }
}

// The server's hard reset is acknowledged on its own before any TLS byte
// leaves, and message 0 rides on every control message (retransmissions
// too) until the server's next message; later acknowledgements ride on
// TLS messages when there are any, else leave as pure acknowledgements.
// At most four ride on a message, eight on a pure acknowledgement; a packet
// with fewer repeats those of the latest packets, up to four.
TEST(Reliable, AcknowledgementsRideOnControlMessages) {
  Rig rig;
  ASSERT_FALSE(rig.ch.SendHardReset(rig.now));
  rig.Sent();
  rig.now += 100ms;
  auto r = rig.Recv(Rig::Msg(0, {}, {0}));
  EXPECT_TRUE(r.authentic && r.remoteLearned);
  EXPECT_EQ(rig.ch.RemoteSession(), kServer);
  EXPECT_EQ(rig.ch.UnackedCount(), 0u) << "the server's hard reset acknowledged ours";
  ASSERT_TRUE(rig.ch.Write(Pattern(300), rig.now).ok());

  struct Step {
    const char* what;
    std::function<void(Rig&)> act;
    std::vector<std::string> sent;
  } steps[] = {
      {"hard reset answered, ClientHello written", [](Rig&) {}, {"ack[0]", "op4 #1 ack[0] 300B"}},
      {"ClientHello resent after 1 s", [](Rig& g) { g.now += 1s, g.ch.Tick(g.now); }, {"op4 #1 ack[0] 300B"}},
      {"our reset is never resent", [](Rig& g) { g.now += 10s, g.ch.Tick(g.now); }, {"op4 #1 ack[0] 300B"}},
      {"server's first TLS message, answered with TLS",
       [](Rig& g) {
         auto res = g.Recv(Rig::Msg(1, Pattern(200), {1}));
         EXPECT_EQ(res.tlsBytes, 200u);
         EXPECT_EQ(g.ch.ReadAll(), Pattern(200));
         ASSERT_TRUE(g.ch.Write(Pattern(100), g.now).ok());
       },
       {"op4 #2 ack[1 0] 100B"}},
      {"a message and nothing to say", [](Rig& g) { g.Recv(Rig::Msg(2, Text("x"))); }, {"ack[2 1 0]"}},
      {"acknowledgement of an unknown message", [](Rig& g) { g.Recv(Rig::Ack({77})); }, {}},
      {"ten messages at once, backwards",
       [](Rig& g) {
         for (uint32_t id = 12; id >= 3; id--) g.Recv(Rig::Msg(id, Text("y")));
       },
       {"ack[12 11 10 9 8 7 6 5]", "ack[4 3 12 11]"}},
      {"message 2 resent, nothing new to acknowledge", [](Rig& g) { g.now += 2s, g.ch.Tick(g.now); },
       {"op4 #2 ack[4 3 12 11] 100B"}},
      {"six messages, then TLS bytes to send",
       [](Rig& g) {
         for (uint32_t id = 13; id <= 18; id++) g.Recv(Rig::Msg(id, Text("z")));
         ASSERT_TRUE(g.ch.Write(Pattern(50), g.now).ok());
       },
       {"op4 #3 ack[13 14 15 16] 50B", "ack[17 18 13 14]"}},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(rig);
    EXPECT_EQ(rig.SentShort(), s.sent);
  }
  EXPECT_EQ(rig.ch.UnackedCount(), 2u);
  rig.Recv(Rig::Ack({2, 3}));
  EXPECT_EQ(rig.ch.UnackedCount(), 0u);
  rig.now += 60s;
  rig.ch.Tick(rig.now);
  EXPECT_TRUE(rig.SentShort().empty());
}

TEST(Reliable, RetransmissionScheduleAndFreshPacketIds) {
  struct Case {
    std::chrono::milliseconds writeAt;  // after the last tick boundary
    std::vector<int> resentAtMs;        // tick times, from the first tick
  } cases[] = {
      {0ms, {1000, 3000, 7000, 15000, 23000, 31000, 39000}},
      {100ms, {1250, 3250, 7250, 15250, 23250, 31250, 39250}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("written " + std::to_string(c.writeAt.count()) + " ms after a tick");
    Rig rig;
    rig.Open();
    const TimePoint start = rig.now;
    rig.now += c.writeAt;
    ASSERT_TRUE(rig.ch.Write(Text("hello"), rig.now).ok());
    auto first = rig.Sent();
    ASSERT_EQ(first.size(), 1u);
    uint32_t lastPID = first[0].authPID;

    std::vector<int> resent;
    for (int ms = 250; ms <= 40000; ms += 250) {
      rig.now = start + std::chrono::milliseconds(ms);
      rig.ch.Tick(rig.now);
      for (const auto& p : rig.Sent()) {
        resent.push_back(ms);
        EXPECT_EQ(p.msgID, first[0].msgID);
        EXPECT_EQ(p.payload, first[0].payload);
        EXPECT_EQ(p.authPID, lastPID + 1) << "each resend takes a fresh packet id";
        lastPID = p.authPID;
      }
    }
    EXPECT_EQ(resent, c.resentAtMs);
    EXPECT_EQ(rig.ch.Retransmissions(), c.resentAtMs.size());
  }
}

// After the hard reset: server messages arriving in the given order, the
// acknowledgement each one draws, and the TLS bytes readable after each.
TEST(Reliable, InOrderDelivery) {
  struct Arrival {
    uint32_t id;
    std::vector<std::string> sent;
    std::string readable;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    uint32_t recvNext;
    size_t buffered;
  } cases[] = {
      {"reordered", {{2, {"ack[2 0]"}, ""}, {1, {"ack[1 2 0]"}, "m1m2"}}, 3, 0},
      {"three backwards", {{3, {"ack[3 0]"}, ""}, {2, {"ack[2 3 0]"}, ""}, {1, {"ack[1 2 3 0]"}, "m1m2m3"}}, 4, 0},
      {"duplicate", {{1, {"ack[1 0]"}, "m1"}, {1, {"ack[1 0]"}, ""}}, 2, 0},
      {"duplicate while waiting", {{2, {"ack[2 0]"}, ""}, {2, {"ack[2 0]"}, ""}, {1, {"ack[1 2 0]"}, "m1m2"}}, 3, 0},
      {"gap", {{1, {"ack[1 0]"}, "m1"}, {3, {"ack[3 1 0]"}, ""}}, 2, 1},
      {"server's hard reset again", {{0, {"ack[0]"}, ""}}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open();
    for (const auto& a : c.arrivals) {
      SCOPED_TRACE("message " + std::to_string(a.id));
      auto r = rig.Recv(Rig::Msg(a.id, a.id ? Text("m" + std::to_string(a.id)) : Bytes{}));
      EXPECT_TRUE(r.authentic);
      EXPECT_EQ(r.dropped, ControlDrop::None);
      EXPECT_EQ(r.tlsBytes, a.readable.size());
      EXPECT_EQ(rig.SentShort(), a.sent);
      EXPECT_EQ(Str(rig.ch.ReadAll()), a.readable);
    }
    EXPECT_EQ(rig.ch.RecvNext(), c.recvNext);
    EXPECT_EQ(rig.ch.RecvBufCount(), c.buffered);
  }
}

TEST(Reliable, TLSBytesCutIntoMessagesAndReassembled) {
  Rig rig;
  rig.Open();
  rig.Recv(Rig::Msg(1, Text("x")));  // its acknowledgement rides on the first piece
  rig.ch.ReadAll();

  const Bytes out = Pattern(2500);
  auto n = rig.ch.Write(out, rig.now);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2500u);
  auto sent = rig.Sent();
  std::vector<std::string> shape;
  Bytes joined;
  for (const auto& p : sent) {
    shape.push_back(Describe(p));
    joined.insert(joined.end(), p.payload.begin(), p.payload.end());
  }
  EXPECT_EQ(shape,
            (std::vector<std::string>{"op4 #1 ack[1 0] 1100B", "op4 #2 ack[1 0] 1100B", "op4 #3 ack[1 0] 300B"}));
  EXPECT_EQ(joined, out);

  n = rig.ch.Write({}, rig.now);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(rig.Sent().empty());

  // The server's pieces out of order come back as one stream, read in
  // pieces of any size.
  const Bytes in = Pattern(2500, 7);
  const Bytes pieces[] = {Bytes(in.begin(), in.begin() + 1100), Bytes(in.begin() + 1100, in.begin() + 2200),
                          Bytes(in.begin() + 2200, in.end())};
  rig.Recv(Rig::Msg(4, pieces[2]));
  rig.Recv(Rig::Msg(2, pieces[0]));
  EXPECT_EQ(rig.ch.Buffered(), 1100u);
  rig.Recv(Rig::Msg(3, pieces[1]));
  EXPECT_EQ(rig.ch.Buffered(), 2500u);
  Bytes got;
  uint8_t buf[700];
  while (size_t k = rig.ch.Read(buf)) got.insert(got.end(), buf, buf + k);
  EXPECT_EQ(got, in);
}

TEST(Reliable, ReceiveWindowBound) {
  Rig rig;
  rig.Open();
  const uint32_t last = rig.ch.RecvNext() + ReliableChannel::kRecvWindow - 1;
  struct Case {
    uint32_t id;
    ControlDrop dropped;
    std::vector<std::string> sent;
  } cases[] = {
      {last, ControlDrop::None, {"ack[" + std::to_string(last) + " 0]"}},
      {last + 1, ControlDrop::AheadOfWindow, {}},
      {0xffffff00u, ControlDrop::None, {"ack[4294967040 " + std::to_string(last) + " 0]"}},  // far behind: a duplicate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = rig.Recv(Rig::Msg(c.id, Text("z")));
    EXPECT_TRUE(r.authentic);
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(rig.SentShort(), c.sent);
  }
  EXPECT_EQ(rig.ch.RecvBufCount(), 1u);
  EXPECT_EQ(rig.ch.Drops().aheadOfWindow, 1u);
}

TEST(Reliable, SendWindowAndBacklogBound) {
  Rig rig;
  rig.Open();
  rig.Recv(Rig::Msg(1, Text("x")));
  rig.Sent();
  constexpr size_t kWin = ReliableChannel::kSendWindow;
  ASSERT_TRUE(rig.ch.Write(Pattern(20 * 1100), rig.now).ok());
  auto sent = rig.Sent();
  ASSERT_EQ(sent.size(), kWin);
  EXPECT_EQ(sent.back().msgID, kWin);
  EXPECT_EQ(rig.ch.PendingBytes(), (20 - kWin) * 1100);

  // Three acknowledged: three more go, in order.
  rig.Recv(Rig::Ack({1, 2, 3}));
  sent = rig.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].msgID, kWin + 1);
  EXPECT_EQ(sent[2].msgID, kWin + 3);
  EXPECT_EQ(rig.ch.UnackedCount(), kWin);

  const size_t before = rig.ch.PendingBytes();
  auto n = rig.ch.Write(Pattern(ReliableChannel::kMaxPending - before + 1), rig.now);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrControlBacklog()));
  EXPECT_EQ(rig.ch.PendingBytes(), before) << "nothing of a refused write is queued";
  EXPECT_TRUE(rig.ch.Write(Pattern(ReliableChannel::kMaxPending - before), rig.now).ok());
}

TEST(Reliable, UnreadTLSBytesPauseDelivery) {
  Rig rig;
  rig.Open();
  constexpr size_t kPiece = 1100;
  const uint32_t count = ReliableChannel::kMaxTLSIn / kPiece + 20;
  Bytes want;
  for (uint32_t id = 1; id <= count; id++) {
    Bytes piece = Pattern(kPiece, static_cast<uint8_t>(id));
    want.insert(want.end(), piece.begin(), piece.end());
    auto r = rig.Recv(Rig::Msg(id, piece));
    EXPECT_EQ(r.dropped, ControlDrop::None) << id;
    // This one, then those of the packets before, up to four.
    std::string acks = std::to_string(id);
    for (uint32_t k = 1; k <= 3 && k <= id; k++) acks += " " + std::to_string(id - k);
    EXPECT_EQ(rig.SentShort(), std::vector<std::string>{"ack[" + acks + "]"});
  }
  EXPECT_GE(rig.ch.Buffered(), ReliableChannel::kMaxTLSIn);
  EXPECT_LT(rig.ch.Buffered(), ReliableChannel::kMaxTLSIn + kPiece);
  EXPECT_LT(rig.ch.RecvNext(), count + 1);
  EXPECT_EQ(rig.ch.RecvBufCount(), count + 1 - rig.ch.RecvNext());
  EXPECT_EQ(rig.ch.ReadAll(), want);
  EXPECT_EQ(rig.ch.RecvNext(), count + 1);
  EXPECT_EQ(rig.ch.RecvBufCount(), 0u);
}

// Packets that are not from our server's session change nothing.
TEST(Reliable, ForeignPacketsDropped) {
  auto soft = [] {
    ControlPacket p = Rig::Msg(1);
    p.op = P_CONTROL_SOFT_RESET_V1;
    p.keyID = 1;
    return p;
  };
  struct Case {
    const char* name;
    bool opened;  // after the hard reset exchange
    std::function<ControlPacket()> make;
    ControlDrop dropped;
    bool authentic, other;  // `other`: handed back for the session to route
  } cases[] = {
      {"TLS message before the server's hard reset", false, [] { return Rig::Msg(1, Text("a")); },
       ControlDrop::NoSession, false, false},
      {"soft reset before the server's hard reset", false, soft, ControlDrop::NoSession, false, false},
      // Only a server that saw our reset can acknowledge it: a reset that
      // does not must not pin the session to its id.
      {"hard reset acknowledging nothing", false, [] { return Rig::Msg(0); }, ControlDrop::NoSession, false,
       false},
      {"hard reset acknowledging another message", false, [] { return Rig::Msg(0, {}, {5}); },
       ControlDrop::NoSession, false, false},
      {"hard reset acknowledging another session", false,
       [] {
         auto p = Rig::Msg(0, {}, {0});
         p.remoteSession = kOther;
         return p;
       },
       ControlDrop::ForeignAck, false, false},
      {"another server session", true,
       [] {
         auto p = Rig::Msg(1, Text("a"));
         p.sessionID = kOther;
         return p;
       },
       ControlDrop::ForeignSession, false, false},
      {"second hard reset with another session id", true,
       [] {
         auto p = Rig::Msg(0, {}, {0});
         p.sessionID = kOther;
         return p;
       },
       ControlDrop::ForeignSession, false, false},
      {"soft reset of another session", true,
       [&] {
         auto p = soft();
         p.sessionID = kOther;
         return p;
       },
       ControlDrop::ForeignSession, false, false},
      {"acknowledgement for another client session", true,
       [] {
         auto p = Rig::Msg(1, Text("a"), {1});
         p.remoteSession = kOther;
         return p;
       },
       ControlDrop::ForeignAck, false, false},
      {"TLS message of another key", true,
       [] {
         auto p = Rig::Msg(1, Text("a"));
         p.keyID = 1;
         return p;
       },
       ControlDrop::None, true, true},
      {"soft reset of our server", true, soft, ControlDrop::None, true, true},
      // A soft reset opens a new key: never one for the first key.
      {"soft reset of the first key", true,
       [&] {
         auto p = soft();
         p.keyID = 0;
         return p;
       },
       ControlDrop::MisplacedReset, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.opened) {
      rig.Open();
    } else {
      ASSERT_FALSE(rig.ch.SendHardReset(rig.now));
      rig.Sent();
    }
    ASSERT_TRUE(rig.ch.Write(Text("hello"), rig.now).ok());
    rig.Sent();
    const size_t unacked = rig.ch.UnackedCount();
    const uint32_t recvNext = rig.ch.RecvNext();

    auto r = rig.Recv(c.make());
    EXPECT_EQ(r.dropped, c.dropped);
    EXPECT_EQ(r.authentic, c.authentic);
    EXPECT_EQ(r.other.has_value(), c.other);
    EXPECT_FALSE(r.remoteLearned);
    EXPECT_EQ(rig.ch.RemoteKnown(), c.opened);
    if (c.opened) {
      EXPECT_EQ(rig.ch.RemoteSession(), kServer);
    }
    EXPECT_TRUE(rig.SentShort().empty()) << "nothing acknowledged";
    EXPECT_EQ(rig.ch.UnackedCount(), unacked);
    EXPECT_EQ(rig.ch.RecvNext(), recvNext);
    EXPECT_EQ(rig.ch.RecvBufCount(), 0u);
    EXPECT_EQ(rig.ch.Buffered(), 0u);
    EXPECT_EQ(rig.ch.Drops().Total(), c.dropped == ControlDrop::None ? 0u : 1u);
  }
}

// A new key's channel: message ids from 0 under its key id, opened by a soft
// reset that carries the acknowledgement of the server's; the server's
// packet ids are checked across keys, so a datagram the first key's channel
// took is a replay for the new one too.
TEST(Reliable, NewKeyChannelContinuesTheSession) {
  Rig rig;
  rig.Open();
  auto serverSoft = Rig::Msg(0);
  serverSoft.op = P_CONTROL_SOFT_RESET_V1;
  serverSoft.keyID = 2;
  const Bytes d = rig.Pack(serverSoft);
  auto r = rig.ch.Receive(d, rig.now);
  ASSERT_TRUE(r.authentic);
  ASSERT_TRUE(r.other.has_value());
  EXPECT_TRUE(rig.Sent().empty()) << "the first key's channel leaves it alone";

  ReliableChannel next(rig.ch, 2);
  EXPECT_TRUE(next.RemoteKnown());
  EXPECT_EQ(next.RemoteSession(), kServer);
  auto taken = next.Take(std::move(*r.other), rig.now);
  EXPECT_TRUE(taken.authentic);
  ASSERT_FALSE(next.SendSoftReset(rig.now));
  EXPECT_TRUE(next.SendSoftReset(rig.now)) << "only as the first message";
  auto out = next.TakeDatagrams();
  ASSERT_EQ(out.size(), 1u);
  auto sent = DecodeControl(out[0], &*rig.server);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->op, P_CONTROL_SOFT_RESET_V1);
  EXPECT_EQ(sent->keyID, 2);
  EXPECT_EQ(sent->msgID, 0u);
  EXPECT_EQ(sent->acks, (std::vector<uint32_t>{0}));
  EXPECT_FALSE(next.AllAcknowledged());

  // TLS bytes of the new key, then its acknowledgement of our reset.
  auto hello = Rig::Msg(1, Text("new key"), {0});
  hello.keyID = 2;
  auto rr = rig.ch.Receive(rig.Pack(hello), rig.now);
  ASSERT_TRUE(rr.other.has_value());
  EXPECT_EQ(next.Take(std::move(*rr.other), rig.now).tlsBytes, 7u);
  EXPECT_EQ(Str(next.ReadAll()), "new key");
  EXPECT_TRUE(next.AllAcknowledged());

  // A soft reset later in the new key's channel opens nothing.
  auto late = Rig::Msg(2);
  late.op = P_CONTROL_SOFT_RESET_V1;
  late.keyID = 2;
  auto rl = rig.ch.Receive(rig.Pack(late), rig.now);
  ASSERT_TRUE(rl.other.has_value());
  EXPECT_EQ(next.Take(std::move(*rl.other), rig.now).dropped, ControlDrop::MisplacedReset);
  EXPECT_EQ(next.RecvNext(), 2u);

  // A replay of the first reset, through either channel: refused.
  EXPECT_EQ(rig.ch.Receive(d, rig.now).dropped, ControlDrop::Replay);
  EXPECT_EQ(next.Receive(d, rig.now).dropped, ControlDrop::Replay);
}

// With tls-auth a datagram received once is refused when it comes again;
// the server's own resend of a message (a fresh packet id) is acknowledged.
TEST(Reliable, ReplayedDatagramsDropped) {
  auto soft = [] {
    ControlPacket p = Rig::Msg(1);
    p.op = P_CONTROL_SOFT_RESET_V1;
    p.keyID = 1;
    return p;
  };
  struct Case {
    const char* name;
    ControlPacket pkt;
  } cases[] = {
      {"TLS message", Rig::Msg(1, Text("a"))},
      {"acknowledgement", Rig::Ack({1})},
      {"soft reset", soft()},
      {"server's hard reset", Rig::Msg(0, {}, {0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.Open();
    ASSERT_TRUE(rig.ch.Write(Text("hello"), rig.now).ok());
    rig.Sent();
    const Bytes d = rig.Pack(c.pkt);
    auto first = rig.ch.Receive(d, rig.now);
    EXPECT_TRUE(first.authentic);
    rig.Sent();
    const size_t unacked = rig.ch.UnackedCount();
    const std::string readable = Str(rig.ch.ReadAll());

    rig.now += 1h;
    auto again = rig.ch.Receive(d, rig.now);
    EXPECT_EQ(again.dropped, ControlDrop::Replay);
    EXPECT_FALSE(again.authentic);
    EXPECT_FALSE(again.other.has_value());
    EXPECT_TRUE(rig.SentShort().empty());
    EXPECT_EQ(rig.ch.UnackedCount(), unacked);
    EXPECT_EQ(rig.ch.Buffered(), 0u);
    EXPECT_EQ(rig.ch.Drops().replay, 1u);
  }

  // The server resending: a new packet id, so a duplicate, acknowledged again.
  Rig rig;
  rig.Open();
  rig.Recv(Rig::Msg(1, Text("a")));
  rig.Sent();
  auto r = rig.Recv(Rig::Msg(1, Text("a")));
  EXPECT_TRUE(r.authentic);
  EXPECT_EQ(rig.SentShort(), (std::vector<std::string>{"ack[1 0]"}));
  // An id far below the newest is too old to tell, so refused.
  rig.server->pid = 100000;
  rig.Recv(Rig::Msg(2, Text("b")));
  rig.Sent();
  rig.server->pid = 1;
  EXPECT_EQ(rig.Recv(Rig::Msg(3, Text("c"))).dropped, ControlDrop::Replay);

  // Packet ids count within one time stamp: a later stamp starts afresh
  // (a server's new count), an earlier one is refused.
  rig.server->netTime += 10;
  rig.server->pid = 0;
  EXPECT_EQ(rig.Recv(Rig::Msg(3, Text("c"))).dropped, ControlDrop::None);
  rig.Sent();
  rig.server->netTime -= 20;
  rig.server->pid = 500000;
  EXPECT_EQ(rig.Recv(Rig::Msg(4, Text("d"))).dropped, ControlDrop::Replay);

  // Without tls-auth there is nothing to tell a replay by: a duplicate.
  Rig plain(false);
  plain.Open();
  const Bytes d = plain.Pack(Rig::Msg(1, Text("a")));
  EXPECT_EQ(plain.ch.Receive(d, plain.now).tlsBytes, 1u);
  auto dup = plain.ch.Receive(d, plain.now);
  EXPECT_TRUE(dup.authentic);
  EXPECT_EQ(dup.tlsBytes, 0u);
  EXPECT_EQ(plain.SentShort(), (std::vector<std::string>{"ack[1 0]"}));
}

TEST(Reliable, UndecodableDatagramsAndRateLimitedDropLines) {
  Rig rig;
  rig.Open();
  Bytes bad = rig.Pack(Rig::Msg(1, Text("a")));
  bad[12] ^= 1;  // inside the HMAC
  auto r = rig.ch.Receive(bad, rig.now);
  EXPECT_EQ(r.dropped, ControlDrop::Undecodable);
  EXPECT_FALSE(r.authentic);
  EXPECT_EQ(rig.ch.Receive({}, rig.now).dropped, ControlDrop::Undecodable) << "an empty datagram";

  const TimePoint t0 = rig.now;
  struct Step {
    std::chrono::milliseconds at;
    std::function<void(Rig&)> drops;
    std::optional<std::string> line;
  } steps[] = {
      {0ms, [](Rig&) {}, "dropped 2 control packets, the last: short control packet"},
      {1ms, [&](Rig& g) { g.ch.Receive(bad, g.now); }, std::nullopt},
      {9999ms, [](Rig&) {}, std::nullopt},
      {10000ms, [](Rig&) {}, "dropped control packet: control packet HMAC mismatch"},
      {10001ms,
       [](Rig& g) {
         auto p = Rig::Msg(2, Text("b"));
         p.sessionID = kOther;
         g.Recv(p);
         g.Recv(p);
       },
       std::nullopt},
      {25000ms, [](Rig&) {}, "dropped 2 control packets, the last: session id eeeeeeeeeeeeee01 is not the server's"},
      {40000ms, [](Rig&) {}, std::nullopt},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    rig.now = t0 + s.at;
    s.drops(rig);
    EXPECT_EQ(rig.ch.DropLine(rig.now), s.line);
  }
  EXPECT_EQ(rig.ch.Drops().undecodable, 3u);
  EXPECT_EQ(rig.ch.Drops().foreignSession, 2u);
}

}  // namespace

namespace v2 {

// tls-crypt-v2 as the server sees it: the client's packets sealed with Kc
// and, on the hard reset and P_CONTROL_WKC_V1, the wrapped key after them.
struct Wire {
  StaticKey kc{};
  Bytes wkc = Pattern(300, 9);
  std::shared_ptr<TlsCrypt> client, server;
  Wire() {
    for (size_t i = 0; i < kc.size(); i++) kc[i] = static_cast<uint8_t>(i * 5 + 1);
    wkc[wkc.size() - 2] = 300 >> 8, wkc.back() = 300 & 0xFF;
    client = std::make_shared<TlsCrypt>(kc, wkc, 0x5f5e1000);
    server = std::make_shared<TlsCrypt>(kc, 0x5f5e1000, true);
  }
};

TEST(ReliableTlsCryptV2, WrappedKeyRidesOnTheResetAndWhenTheServerAsks) {
  // The server's reset payload: early-negotiation TLVs (flags, type 1).
  const Bytes asks = {0, 1, 0, 2, 0, 1}, otherFlag = {0, 1, 0, 2, 0, 2}, unknownFirst = {0, 9, 0, 1, 7, 0, 1, 0, 2, 0, 1};
  EXPECT_TRUE(AsksForWrappedKey(asks));
  EXPECT_TRUE(AsksForWrappedKey(unknownFirst));
  EXPECT_FALSE(AsksForWrappedKey(otherFlag));
  EXPECT_FALSE(AsksForWrappedKey(Bytes{}));
  EXPECT_FALSE(AsksForWrappedKey(Bytes{0, 1, 0, 9, 0, 1}));  // longer than what follows

  for (bool ask : {true, false}) {
    SCOPED_TRACE(ask ? "the server asks" : "the server keeps state");
    Wire w;
    ReliableChannel ch(kClient, w.client);
    auto now = TimePoint{} + 1h;
    ASSERT_FALSE(ch.SendHardReset(now));
    auto out = ch.TakeDatagrams();
    ASSERT_EQ(out.size(), 1u);
    // V3, sealed with Kc and announcing early negotiation by its packet id,
    // then WKc as it stands.
    Bytes& reset = out[0];
    EXPECT_EQ(reset[0] >> 3, P_CONTROL_HARD_RESET_CLIENT_V3);
    ASSERT_GT(reset.size(), w.wkc.size());
    EXPECT_TRUE(std::equal(w.wkc.begin(), w.wkc.end(), reset.end() - long(w.wkc.size())));
    auto opened = DecodeControl(std::span(reset).first(reset.size() - w.wkc.size()), w.server.get());
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    EXPECT_EQ(opened->authPID, 0x0F000000u);

    ControlPacket r;
    r.op = P_CONTROL_HARD_RESET_SERVER_V2;
    r.sessionID = kServer;
    r.acks = {0};
    r.remoteSession = kClient;
    r.payload = ask ? asks : Bytes{};
    ASSERT_TRUE(ch.Receive(r.Encode(w.server.get()), now).remoteLearned);
    EXPECT_EQ(ch.ResentWrappedKey(), ask);
    out = ch.TakeDatagrams();
    ASSERT_EQ(out.size(), 1u);
    Bytes& next = out[0];
    if (ask) {
      // Message 1, empty, acknowledging the reset, the wrapped key after it.
      EXPECT_EQ(next[0] >> 3, P_CONTROL_WKC_V1);
      EXPECT_TRUE(std::equal(w.wkc.begin(), w.wkc.end(), next.end() - long(w.wkc.size())));
      auto p = DecodeControl(std::span(next).first(next.size() - w.wkc.size()), w.server.get());
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(Describe(*p), "op11 #1 ack[0]");
      EXPECT_GT(p->authPID, 0x0F000000u);
      // Resent as it was until acknowledged.
      ch.Tick(now + 10s);
      auto again = ch.TakeDatagrams();
      ASSERT_FALSE(again.empty());
      EXPECT_EQ(again[0][0] >> 3, P_CONTROL_WKC_V1);
    } else {
      auto p = DecodeControl(next, w.server.get());
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(Describe(*p), "ack[0]");
    }
    // TLS goes in plain P_CONTROL_V1 messages without the key.
    ASSERT_TRUE(ch.Write(Text("hello"), now).ok());
    out = ch.TakeDatagrams();
    ASSERT_EQ(out.size(), 1u);
    auto hello = DecodeControl(out[0], w.server.get());
    ASSERT_TRUE(hello.ok());
    EXPECT_EQ(hello->op, P_CONTROL_V1);
    EXPECT_EQ(hello->msgID, ask ? 2u : 1u);
  }
}

}  // namespace v2
