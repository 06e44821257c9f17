#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/text.h"
#include "ovpn/packet.h"
#include "ovpn/tls_auth.h"
#include "ovpn/tls_crypt.h"

namespace {

using namespace ovpn;
using Bytes = std::vector<uint8_t>;

Bytes FromHex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

StaticKey CountingKey() {
  StaticKey k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

TlsAuth Auth(int64_t dir, std::string_view digest = "SHA1", uint32_t netTime = 0x5f5e1000,
             const StaticKey& key = CountingKey()) {
  auto a = TlsAuth::Create(key, dir, digest, netTime);
  EXPECT_TRUE(a.ok()) << a.error().Message();
  return **a;
}

const EVP_MD* Md(std::string_view digest) {
  return digest == "SHA1" ? EVP_sha1() : digest == "SHA256" ? EVP_sha256() : EVP_sha512();
}

// The HMAC computed apart from the code under test, over one buffer.
Bytes RefHmac(std::string_view digest, std::span<const uint8_t> key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(Md(digest), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// A datagram authenticated for a receiver keyed like `a`, with any body.
Bytes Authed(const TlsAuth& a, std::string_view digest, const Bytes& header, uint32_t pid, const Bytes& body) {
  Bytes block = {static_cast<uint8_t>(pid >> 24), static_cast<uint8_t>(pid >> 16), static_cast<uint8_t>(pid >> 8),
                 static_cast<uint8_t>(pid), 1, 2, 3, 4};
  Bytes mac = RefHmac(digest, a.RecvKeyBytes(), Cat({block, header, body}));
  return Cat({header, mac, block, body});
}

const SessionId kSid = {1, 2, 3, 4, 5, 6, 7, 8};
const SessionId kRemote = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};

ControlPacket HardReset() {
  ControlPacket p;
  p.op = P_CONTROL_HARD_RESET_CLIENT_V2;
  p.sessionID = kSid;
  return p;
}

ControlPacket Ack(uint32_t id) {
  ControlPacket p;
  p.op = P_ACK_V1;
  p.sessionID = kSid;
  p.acks = {id};
  p.remoteSession = kRemote;
  return p;
}

TEST(ControlPacket, LayoutsByteForByte) {
  struct Case {
    const char* name;
    ControlPacket pkt;
    size_t plainLen, authLen;
    const char* header;  // opcode byte and session id
    const char* body;    // what follows the tls-auth block
  } cases[] = {
      {"client hard reset", HardReset(), 14, 42, "380102030405060708", "0000000000"},
      {"pure ack", Ack(0x01020304), 22, 50, "280102030405060708", "0101020304a1a2a3a4a5a6a7a8"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes header = FromHex(c.header), body = FromHex(c.body);
    EXPECT_EQ(c.pkt.EncodedSize(nullptr), c.plainLen);
    EXPECT_EQ(base::HexEncode(c.pkt.Encode(nullptr)), c.header + std::string(c.body));
    ASSERT_EQ(Cat({header, body}).size(), c.plainLen);

    TlsAuth a = Auth(1);
    Bytes d = c.pkt.Encode(&a);
    ASSERT_EQ(d.size(), c.authLen);
    EXPECT_EQ(c.pkt.EncodedSize(&a), c.authLen);
    Bytes block = Cat({{0, 0, 0, 1}, {0x5f, 0x5e, 0x10, 0x00}});
    // Key direction 1 sends with the fourth slot.
    const StaticKey key = CountingKey();
    Bytes mac = RefHmac("SHA1", std::span(key).subspan(192, 20), Cat({block, header, body}));
    EXPECT_EQ(base::HexEncode(d), base::HexEncode(Cat({header, mac, block, body})));
  }
}

TEST(ControlPacket, PacketIdsCountUpAndTimeStays) {
  TlsAuth a = Auth(0, "SHA256", 0xdeadbeef);
  auto pkt = HardReset();
  for (uint32_t want = 1; want <= 3; want++) {
    Bytes d = pkt.Encode(&a);
    Bytes block = {0, 0, 0, static_cast<uint8_t>(want), 0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(base::HexEncode(std::span(d).subspan(9 + 32, 8)), base::HexEncode(block));
  }
  a.pid = 0xffffffff;
  Bytes d = pkt.Encode(&a);
  EXPECT_EQ(base::HexEncode(std::span(d).subspan(9 + 32, 4)), "00000000");
  EXPECT_EQ(a.pid, 0u);
}

TEST(ControlPacket, RoundTripsWithEveryDigest) {
  ControlPacket data;
  data.op = P_CONTROL_V1;
  data.keyID = 5;
  data.sessionID = kSid;
  data.acks = {7, 0xfffffffe, 0};
  data.remoteSession = kRemote;
  data.msgID = 0x11223344;
  data.payload = {0x16, 0x03, 0x01, 0, 0};
  ControlPacket ackWithPayload = Ack(9);
  ackWithPayload.payload = {1, 2, 3};
  ControlPacket soft;
  soft.op = P_CONTROL_SOFT_RESET_V1;
  soft.msgID = 3;
  ControlPacket unknown;  // any opcode decodes like a control packet
  unknown.op = 31;
  unknown.keyID = 7;

  for (const char* digest : {"", "SHA1", "SHA256", "SHA512"}) {
    for (const auto& pkt : {HardReset(), Ack(1), data, ackWithPayload, soft, unknown}) {
      SCOPED_TRACE(std::string(digest) + " op " + std::to_string(pkt.op));
      std::optional<TlsAuth> tx, rx;
      if (*digest) tx = Auth(1, digest), rx = Auth(0, digest);
      Bytes d = pkt.Encode(tx ? &*tx : nullptr);
      auto got = DecodeControl(d, rx ? &*rx : nullptr);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->op, pkt.op);
      EXPECT_EQ(got->keyID, pkt.keyID);
      EXPECT_EQ(got->sessionID, pkt.sessionID);
      EXPECT_EQ(got->acks, pkt.acks);
      EXPECT_EQ(got->remoteSession, pkt.acks.empty() ? SessionId{} : pkt.remoteSession);
      EXPECT_EQ(got->msgID, pkt.op == P_ACK_V1 ? 0 : pkt.msgID);
      EXPECT_EQ(got->payload, pkt.payload);
    }
  }
}

// tls-crypt: what the client seals the server opens (and the other way),
// the body never shows on the wire, and any changed byte fails the tag.
TEST(TLSCrypt, SealsOpensAndHides) {
  StaticKey key;
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 13 + 1);
  TlsCrypt client(key, 0x5f000000), server(key, 0x60000000, true);
  ControlPacket pkt;
  pkt.op = P_CONTROL_V1;
  pkt.keyID = 0;
  pkt.sessionID = kSid;
  pkt.acks = {4};
  pkt.remoteSession = kRemote;
  pkt.msgID = 9;
  pkt.payload = {'s', 'e', 'c', 'r', 'e', 't', '-', 'h', 'e', 'l', 'l', 'o'};
  for (uint32_t round = 1; round <= 2; round++) {
    Bytes d = pkt.Encode(&client);
    ASSERT_EQ(d.size(), pkt.EncodedSize(nullptr) + 40);
    EXPECT_EQ(Bytes(d.begin() + 9, d.begin() + 13), (Bytes{0, 0, 0, static_cast<uint8_t>(round)}));  // packet id
    EXPECT_EQ(std::search(d.begin(), d.end(), pkt.payload.begin(), pkt.payload.end()), d.end());
    auto got = DecodeControl(d, &server);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->authPID, round);
    EXPECT_EQ(got->authTime, 0x5f000000u);
    EXPECT_EQ(got->acks, pkt.acks);
    EXPECT_EQ(got->remoteSession, pkt.remoteSession);
    EXPECT_EQ(got->msgID, pkt.msgID);
    EXPECT_EQ(got->payload, pkt.payload);
    // The client cannot open its own packets: each direction has its keys.
    EXPECT_FALSE(DecodeControl(d, &client).ok());
    for (size_t at : {size_t{0}, size_t{5}, size_t{10}, size_t{20}, d.size() - 1}) {
      Bytes bad = d;
      bad[at] ^= 0x40;
      auto r = DecodeControl(bad, &server);
      EXPECT_FALSE(r.ok()) << "byte " << at;
    }
  }
  Bytes back = pkt.Encode(&server);
  auto got = DecodeControl(back, &client);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->payload, pkt.payload);
  EXPECT_FALSE(DecodeControl(Bytes(back.begin(), back.begin() + 48), &client).ok());
}

TEST(ControlPacket, DecodedPacketOwnsItsBytes) {
  ControlPacket p = Ack(4);
  p.payload = {9, 9, 9};
  Bytes d = p.Encode(nullptr);
  auto got = DecodeControl(d, nullptr);
  ASSERT_TRUE(got.ok());
  std::fill(d.begin(), d.end(), 0);
  EXPECT_EQ(got->acks, std::vector<uint32_t>{4});
  EXPECT_EQ(got->payload, (Bytes{9, 9, 9}));
}

TEST(ControlPacket, EncodeIntoCallerBuffer) {
  ControlPacket p = Ack(4);
  TlsAuth a = Auth(1), b = Auth(1);
  std::array<uint8_t, 100> buf{};
  EXPECT_EQ(p.EncodeInto(std::span(buf).first(49), &a), 0u);
  EXPECT_EQ(a.pid, 0u);  // nothing written, no packet id taken
  size_t n = p.EncodeInto(buf, &a);
  ASSERT_EQ(n, 50u);
  EXPECT_EQ(base::HexEncode(std::span(buf).first(n)), base::HexEncode(p.Encode(&b)));
}

TEST(ControlPacket, AckListBeyondTheCountByteIsCut) {
  ControlPacket p = Ack(0);
  for (uint32_t i = 1; i < 300; i++) p.acks.push_back(i);
  Bytes d = p.Encode(nullptr);
  EXPECT_EQ(d.size(), p.EncodedSize(nullptr));
  EXPECT_EQ(d[9], 255);
  auto got = DecodeControl(d, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->acks.size(), 255u);
  EXPECT_EQ(got->acks.back(), 254u);
  EXPECT_EQ(got->remoteSession, kRemote);
  EXPECT_TRUE(got->payload.empty());
}

TEST(TLSAuth, KeyDirectionPicksSlots) {
  struct Case {
    int64_t dir;
    size_t send, recv;
  } cases[] = {{-1, 64, 64}, {0, 64, 192}, {1, 192, 64}, {2, 64, 64}, {-7, 64, 64}};
  const StaticKey key = CountingKey();
  for (const char* digest : {"SHA1", "SHA256", "SHA512"}) {
    for (auto c : cases) {
      SCOPED_TRACE(std::string(digest) + " dir " + std::to_string(c.dir));
      TlsAuth a = Auth(c.dir, digest);
      size_t h = EVP_MD_get_size(Md(digest));
      EXPECT_EQ(a.size, h);
      EXPECT_EQ(base::HexEncode(a.SendKeyBytes()), base::HexEncode(std::span(key).subspan(c.send, h)));
      EXPECT_EQ(base::HexEncode(a.RecvKeyBytes()), base::HexEncode(std::span(key).subspan(c.recv, h)));
      EXPECT_EQ(a.pid, 0u);
    }
  }
}

TEST(TLSAuth, DirectionsThatAgreeAndThatDoNot) {
  struct Case {
    int64_t enc, dec;
    bool ok;
  } cases[] = {{0, 1, true}, {1, 0, true}, {-1, -1, true}, {5, -1, true}, {0, -1, true},
               {0, 0, false}, {1, 1, false}, {1, -1, false}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.enc) + " -> " + std::to_string(c.dec));
    TlsAuth tx = Auth(c.enc), rx = Auth(c.dec);
    auto got = DecodeControl(HardReset().Encode(&tx), &rx);
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(got.error().Is(ErrHMACMismatch()));
      EXPECT_EQ(got.error().Message(), "control packet HMAC mismatch");
    }
  }
}

TEST(TLSAuth, DigestChoice) {
  auto none = TlsAuth::Create(std::nullopt, 1, "MD5", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  for (const char* bad : {"MD5", "sha1", "SHA384", ""}) {
    auto r = TlsAuth::Create(CountingKey(), 1, bad, 0);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("tls-auth digest ") + bad + " is not supported");
  }
}

TEST(TLSAuth, MacFeedsPartsInOrder) {
  TlsAuth a = Auth(0, "SHA512");
  Bytes x = {1, 2, 3}, y = {4, 5};
  auto key = a.SendKeyBytes();
  EXPECT_EQ(base::HexEncode(a.Mac(key, {x, y})), base::HexEncode(RefHmac("SHA512", key, Cat({x, y}))));
  EXPECT_EQ(base::HexEncode(a.Mac(key, {x, {}, y})), base::HexEncode(a.Mac(key, {Cat({x, y})})));
}

TEST(TLSAuth, AnyFlippedBitOrCutIsRefused) {
  TlsAuth tx = Auth(1), rx = Auth(0);
  ControlPacket p = Ack(3);
  p.payload = {0xaa, 0xbb};
  const Bytes d = p.Encode(&tx);
  for (size_t bit = 0; bit < d.size() * 8; bit++) {
    Bytes m = d;
    m[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    auto got = DecodeControl(m, &rx);
    ASSERT_FALSE(got.ok()) << "bit " << bit;
    EXPECT_TRUE(got.error().Is(ErrHMACMismatch())) << "bit " << bit;
  }
  for (size_t n = 0; n < d.size(); n++) {
    auto got = DecodeControl(std::span(d).first(n), &rx);
    ASSERT_FALSE(got.ok());
    if (n < 9 + 20 + 8)
      EXPECT_EQ(got.error().Message(), "short control packet") << n;
    else
      EXPECT_TRUE(got.error().Is(ErrHMACMismatch())) << n;
  }
}

TEST(ControlPacket, DecodeLengthErrors) {
  const Bytes ctl = FromHex("200102030405060708");  // P_CONTROL_V1
  const Bytes ack = FromHex("280102030405060708");  // P_ACK_V1
  struct Case {
    const char* name;
    Bytes header, body;
    const char* err;  // nullptr: decodes
  } cases[] = {
      {"empty", {}, {}, "short control packet"},
      {"8 bytes", Bytes(ctl.begin(), ctl.end() - 1), {}, "short control packet"},
      {"header only", ctl, {}, "short control packet"},
      {"3 acks, 8 bytes", ctl, FromHex("030000000100000002"), "short ack array"},
      {"1 ack, 7 more bytes", ctl, FromHex("0100000001a1a2a3a4a5a6a7"), "short remote session id"},
      {"no acks, 3 bytes", ctl, FromHex("00000000"), "short message id"},
      {"1 ack, remote, 3 bytes", ctl, FromHex("0100000001a1a2a3a4a5a6a7a8000000"), "short message id"},
      {"ack, no acks", ack, FromHex("00"), nullptr},
      {"no acks, message id", ctl, FromHex("0000000001"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = DecodeControl(Cat({c.header, c.body}), nullptr);
    // The same body behind a valid HMAC meets the same checks.
    TlsAuth rx = Auth(0);
    std::optional<base::Result<ControlPacket>> authed;
    if (c.header.size() == 9) authed = DecodeControl(Authed(rx, "SHA1", c.header, 1, c.body), &rx);
    for (const auto* r : {&plain, authed ? &*authed : nullptr}) {
      if (!r) continue;
      if (c.err) {
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().Message(), c.err);
        EXPECT_FALSE(r->error().Is(ErrHMACMismatch()));
      } else {
        ASSERT_TRUE(r->ok()) << r->error().Message();
      }
    }
  }
  // A pure ack without acks has no message id and no payload.
  auto a = DecodeControl(Cat({ack, {0}}), nullptr);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->acks.empty());
  EXPECT_EQ(a->msgID, 0u);
  EXPECT_TRUE(a->payload.empty());
  // A correctly authenticated datagram of 37 bytes has no body.
  TlsAuth rx = Auth(0);
  Bytes d = Authed(rx, "SHA1", ctl, 1, {});
  ASSERT_EQ(d.size(), 37u);
  EXPECT_EQ(DecodeControl(d, &rx).error().Message(), "short control packet");
}

// Datagrams of a real openvpn 2.6 client and server (capture_tls_auth.py).
struct Captured {
  bool fromClient;
  Bytes data;
};

std::vector<Captured> LoadCapture(const std::string& name) {
  std::ifstream f(std::string(QS_OVPN_FIXTURES) + "/" + name);
  EXPECT_TRUE(f.good()) << name;
  std::vector<Captured> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string dir, hex;
    in >> dir >> hex;
    out.push_back({dir == "c2s", FromHex(hex)});
  }
  return out;
}

StaticKey LoadStaticKey() {
  std::ifstream f(std::string(QS_OVPN_FIXTURES) + "/tls_auth_static.key");
  std::string line, hex;
  bool in = false;
  while (std::getline(f, line)) {
    if (line.rfind("-----BEGIN", 0) == 0)
      in = true;
    else if (line.rfind("-----END", 0) == 0)
      in = false;
    else if (in)
      hex += line;
  }
  Bytes b = FromHex(hex);
  EXPECT_EQ(b.size(), 256u);
  StaticKey k{};
  std::copy_n(b.begin(), std::min<size_t>(b.size(), 256), k.begin());
  return k;
}

uint32_t Get32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

TEST(TLSAuth, RealOpenVPNDatagrams) {
  const StaticKey key = LoadStaticKey();
  for (const char* digest : {"SHA1", "SHA512"}) {
    SCOPED_TRACE(digest);
    std::string file = std::string("tls_auth_") + (std::string_view(digest) == "SHA1" ? "sha1" : "sha512") + ".txt";
    auto capture = LoadCapture(file);
    ASSERT_GE(capture.size(), 6u);
    const size_t h = EVP_MD_get_size(Md(digest));
    std::optional<SessionId> clientSid, serverSid;
    std::set<uint8_t> clientOps, serverOps;
    for (size_t i = 0; i < capture.size(); i++) {
      const auto& c = capture[i];
      SCOPED_TRACE(i);
      // The client uses key direction 1, the server 0.
      const int64_t senderDir = c.fromClient ? 1 : 0, receiverDir = c.fromClient ? 0 : 1;
      TlsAuth rx = Auth(receiverDir, digest, 0, key);
      auto got = DecodeControl(c.data, &rx);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      (c.fromClient ? clientOps : serverOps).insert(got->op);
      EXPECT_EQ(got->keyID, 0);
      auto& own = c.fromClient ? clientSid : serverSid;
      if (!own) own = got->sessionID;
      EXPECT_EQ(got->sessionID, *own);
      if (!got->acks.empty()) {
        auto& peer = c.fromClient ? serverSid : clientSid;
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(got->remoteSession, *peer);
      }

      // The sender's own key does not open it.
      TlsAuth wrong = Auth(senderDir, digest, 0, key);
      EXPECT_TRUE(DecodeControl(c.data, &wrong).error().Is(ErrHMACMismatch()));

      // What tls-auth carried comes out for a replay check.
      EXPECT_EQ(got->authPID, Get32(c.data, 9 + h));
      EXPECT_EQ(got->authTime, Get32(c.data, 13 + h));
      // Re-encoded with the sender's packet id and time, it is the same datagram.
      TlsAuth tx = Auth(senderDir, digest, got->authTime, key);
      tx.pid = got->authPID - 1;
      EXPECT_EQ(base::HexEncode(got->Encode(&tx)), base::HexEncode(c.data));
    }
    // The opening exchange: the client's reset, the server's answer, and
    // TLS records and acks both ways.
    TlsAuth server = Auth(0, digest, 0, key);
    auto first = *DecodeControl(capture[0].data, &server);
    EXPECT_TRUE(capture[0].fromClient);
    EXPECT_EQ(first.op, P_CONTROL_HARD_RESET_CLIENT_V2);
    EXPECT_EQ(first.msgID, 0u);
    EXPECT_EQ(capture[0].data.size(), 9 + h + 8 + 1 + 4 + first.payload.size());
    EXPECT_TRUE(serverOps.count(P_CONTROL_HARD_RESET_SERVER_V2));
    EXPECT_TRUE(clientOps.count(P_CONTROL_V1));
    EXPECT_TRUE(serverOps.count(P_CONTROL_V1));
    EXPECT_TRUE(clientOps.count(P_ACK_V1) || serverOps.count(P_ACK_V1));
  }
}

}  // namespace
