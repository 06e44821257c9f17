#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wireguard/noise.h"

namespace {

using namespace wireguard;

std::string Hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

Key FromHex(const std::string& h) {
  Key k{};
  for (size_t i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return k;
}

TEST(WireGuardCrypto, KnownAnswers) {
  EXPECT_EQ(Hex(Hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  // RFC 7748, section 6.1.
  Key alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bobPub = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(Hex(PublicKey(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(*SharedSecret(alice, bobPub)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point yields no secret.
  EXPECT_FALSE(SharedSecret(alice, Key{}).has_value());
  // AEAD round trip, and a flipped bit is refused.
  Key k = GeneratePrivateKey();
  std::string msg = "packet";
  std::vector<uint8_t> sealed(msg.size() + 16), opened(msg.size());
  Seal(k, 7, Bytes(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), Bytes(), sealed.data());
  EXPECT_TRUE(Open(k, 7, sealed, Bytes(), opened.data()));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), msg);
  EXPECT_FALSE(Open(k, 8, sealed, Bytes(), opened.data()));
  sealed[0] ^= 1;
  EXPECT_FALSE(Open(k, 7, sealed, Bytes(), opened.data()));
}

struct Sides {
  Identity a = Identity::From(GeneratePrivateKey());
  Identity b = Identity::From(GeneratePrivateKey());
  Key psk = GeneratePrivateKey();
};

TEST(WireGuardHandshake, InitiatorAndResponderAgreeOnTransportKeys) {
  for (bool withPsk : {false, true}) {
    Sides s;
    Key psk = withPsk ? s.psk : Key{};
    PeerKeys bAsSeenByA = PeerKeys::From(s.b.publicKey, psk);
    PeerKeys aAsSeenByB = PeerKeys::From(s.a.publicKey, psk);
    InitiatorState st;
    auto init = *CreateInitiation(s.a, bAsSeenByA, 0x11223344, Tai64nNow(), st);
    EXPECT_EQ(init[0], kTypeInitiation);
    EXPECT_TRUE(CheckMac1(s.b.mac1Key, init));
    EXPECT_FALSE(CheckMac1(s.a.mac1Key, init));  // keyed for the receiver only

    auto rs = ConsumeInitiation(s.b, init);
    ASSERT_TRUE(rs.has_value());
    EXPECT_EQ(rs->remoteStatic, s.a.publicKey);
    EXPECT_EQ(rs->remoteIndex, 0x11223344u);
    TransportKeys bk;
    auto resp = CreateResponse(*rs, aAsSeenByB, 0x55667788, bk);
    EXPECT_TRUE(CheckMac1(s.a.mac1Key, resp));
    auto ak = ConsumeResponse(s.a, bAsSeenByA, st, resp);
    ASSERT_TRUE(ak.has_value());
    EXPECT_EQ(ak->send, bk.recv);
    EXPECT_EQ(ak->recv, bk.send);
    EXPECT_NE(ak->send, ak->recv);
    EXPECT_EQ(ak->remoteIndex, 0x55667788u);
    EXPECT_EQ(bk.remoteIndex, 0x11223344u);

    // Tampering anywhere is refused.
    for (size_t at : {8, 40, 100}) {
      auto bad = init;
      bad[at] ^= 0x80;
      EXPECT_FALSE(ConsumeInitiation(s.b, bad).has_value()) << at;
    }
    auto badResp = resp;
    badResp[50] ^= 1;
    EXPECT_FALSE(ConsumeResponse(s.a, bAsSeenByA, st, badResp).has_value());
    // A different preshared key on one side fails the response.
    PeerKeys wrongPsk = PeerKeys::From(s.b.publicKey, withPsk ? Key{} : s.psk);
    EXPECT_FALSE(ConsumeResponse(s.a, wrongPsk, st, resp).has_value());
    // Wrong sizes and types are refused before any work.
    EXPECT_FALSE(ConsumeInitiation(s.b, Bytes(init.data(), 147)).has_value());
    EXPECT_FALSE(ConsumeResponse(s.a, bAsSeenByA, st, Bytes(init.data(), kResponseSize)).has_value());
  }
}

// Points of order 1, 2, 4 and 8 (and their non-canonical forms): any shared
// secret with them is zero.
const std::vector<Key> kLowOrder = {
    FromHex("0000000000000000000000000000000000000000000000000000000000000000"),
    FromHex("0100000000000000000000000000000000000000000000000000000000000000"),
    FromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    FromHex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
    FromHex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    FromHex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
};

TEST(WireGuardHandshake, KeysOfLowOrderEndTheHandshake) {
  Sides s;
  EXPECT_FALSE(IsLowOrder(s.b.publicKey));
  for (size_t i = 0; i < kLowOrder.size(); i++) {
    SCOPED_TRACE(i);
    const Key& bad = kLowOrder[i];
    EXPECT_TRUE(IsLowOrder(bad));
    // As the peer's static key: no initiation is made.
    InitiatorState st;
    EXPECT_FALSE(CreateInitiation(s.a, PeerKeys::From(bad, Key{}), 1, Tai64nNow(), st).has_value());
    // As the initiator's ephemeral key: the initiation is refused.
    auto init = *CreateInitiation(s.a, PeerKeys::From(s.b.publicKey, Key{}), 1, Tai64nNow(), st);
    std::memcpy(&init[8], bad.data(), 32);
    EXPECT_FALSE(ConsumeInitiation(s.b, init).has_value());
    // As the responder's ephemeral key: the response is refused.
    auto rs = *ConsumeInitiation(s.b, *CreateInitiation(s.a, PeerKeys::From(s.b.publicKey, Key{}), 2, Tai64nNow(), st));
    TransportKeys keys;
    auto resp = CreateResponse(rs, PeerKeys::From(s.a.publicKey, Key{}), 3, keys);
    std::memcpy(&resp[12], bad.data(), 32);
    EXPECT_FALSE(ConsumeResponse(s.a, PeerKeys::From(s.b.publicKey, Key{}), st, resp).has_value());
  }
}

TEST(WireGuardHandshake, TimestampsHideTheClocksPrecision) {
  auto before = Tai64nNow();
  for (int i = 0; i < 20; i++) {
    auto t = Tai64nNow();
    uint32_t nanos = (uint32_t(t[8]) << 24) | (t[9] << 16) | (t[10] << 8) | t[11];
    EXPECT_EQ(nanos & kTimestampWhitener, 0u);
    EXPECT_LE(before, t);  // still never goes back
    before = t;
  }
}

TEST(WireGuardHandshake, CookieRepliesAndMac2) {
  Sides s;
  PeerKeys bAsSeenByA = PeerKeys::From(s.b.publicKey, Key{});
  InitiatorState st;
  auto init = *CreateInitiation(s.a, bAsSeenByA, 1, Tai64nNow(), st);
  std::array<uint8_t, 16> cookie;
  RandomBytes(cookie);
  Bytes mac1(&init[116], 16);
  auto reply = CreateCookieReply(s.b.cookieKey, 1, cookie, mac1);
  auto got = ConsumeCookieReply(bAsSeenByA.cookieKey, reply, mac1);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, cookie);
  std::array<uint8_t, 16> otherMac1{};
  EXPECT_FALSE(ConsumeCookieReply(bAsSeenByA.cookieKey, reply, otherMac1).has_value());
  AddMac2(init, cookie);
  EXPECT_TRUE(CheckMac2(init, cookie));
  EXPECT_TRUE(CheckMac1(s.b.mac1Key, init));  // mac2 does not cover mac1's input
  init[10] ^= 1;
  EXPECT_FALSE(CheckMac2(init, cookie));
}

TEST(WireGuardTransport, ReplayWindow) {
  ReplayWindow w;
  struct Step { uint64_t counter; bool want; };
  std::vector<Step> steps = {
      {0, true}, {1, true}, {1, false},             // in order, then a replay
      {5, true}, {3, true}, {4, true}, {3, false},  // reordered within the window
      {2000, true}, {100, true}, {4, false},        // far ahead; 100 still inside, 4 replayed
      {3000, true}, {1015, false}, {1017, true},    // too old / just inside (3000 - 1984 = 1016)
      {1017, false}, {(1ULL << 60), false},         // replay; beyond the message limit
  };
  for (const auto& s : steps) EXPECT_EQ(w.Accept(s.counter), s.want) << s.counter;

  // A long run in order, many times round the ring, with a replay of each
  // counter right after it and a late one from just inside the window.
  ReplayWindow run;
  for (uint64_t c = 0; c < 20000; c++) {
    ASSERT_TRUE(run.Accept(c)) << c;
    ASSERT_FALSE(run.Accept(c)) << c;
    if (c >= 1984) ASSERT_FALSE(run.Accept(c - 1984)) << c;
  }
  ReplayWindow holes;
  for (uint64_t c = 0; c < 5000; c += 2) ASSERT_TRUE(holes.Accept(c));
  for (uint64_t c = 5000 - 1900; c < 5000; c += 2) ASSERT_TRUE(holes.Accept(c + 1)) << c + 1;  // late, inside
}

}  // namespace
