#include <gtest/gtest.h>

#include <fmt/format.h>
#include <lz4.h>
#include <lzo/lzo1x.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "ovpn/data.h"
#include "ovpn/trial_decrypt.h"

namespace {

using namespace ovpn;
using Bytes = std::vector<uint8_t>;
using ReplayWin = base::ReplayWindow<2048>;
using Clock = std::chrono::steady_clock;

KeySlots TestSlots(uint8_t seed) {
  KeySlots s;
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 64; j++) s[i][j] = static_cast<uint8_t>(seed + i * 64 + j * 7);
  return s;
}
// The server's view of the same key block: it sends with slots 2 and 3.
KeySlots Swapped(const KeySlots& s) { return {s[2], s[3], s[0], s[1]}; }

std::array<uint8_t, 256> Block(const KeySlots& s) {
  std::array<uint8_t, 256> b;
  for (size_t i = 0; i < 4; i++) std::copy(s[i].begin(), s[i].end(), b.begin() + 64 * i);
  return b;
}

DataChannel Make(const KeySlots& slots, int64_t peer = -1, bool comp = false, int64_t frag = 0,
                 std::string_view cipher = "AES-256-GCM") {
  auto r = DataChannel::Create(cipher, 0, peer, comp, frag, slots);
  if (!r) ADD_FAILURE() << r.error().Message();
  return std::move(*r);
}

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// The AEAD cipher computed directly from the packet layout: header, packet id, tag, ciphertext.
const EVP_CIPHER* Evp(const std::string& name) {
  if (name == "AES-128-GCM") return EVP_aes_128_gcm();
  if (name == "CHACHA20-POLY1305") return EVP_chacha20_poly1305();
  return EVP_aes_256_gcm();
}
Bytes OracleSeal(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv8, const Bytes& header, uint32_t id,
                 const Bytes& plain) {
  uint8_t idBytes[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
  uint8_t nonce[12];
  std::memcpy(nonce, idBytes, 4);
  std::memcpy(nonce + 4, iv8, 8);
  Bytes ad = header.size() == 4 ? header : Bytes{};
  ad.insert(ad.end(), idBytes, idBytes + 4);
  Bytes ct(plain.size() + 16);
  uint8_t tag[16];
  int len = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, key, nonce), 1);
  EVP_EncryptUpdate(c, nullptr, &len, ad.data(), int(ad.size()));
  EVP_EncryptUpdate(c, ct.data(), &len, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(c, ct.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(c);
  Bytes out = header;
  out.insert(out.end(), idBytes, idBytes + 4);
  out.insert(out.end(), tag, tag + 16);
  out.insert(out.end(), ct.begin(), ct.begin() + plain.size());
  return out;
}

Bytes Seal(DataChannel& d, const Framed& f) {
  Bytes out(d.SealedSize(f));
  auto n = d.Seal(f, out);
  EXPECT_TRUE(n.ok()) << n.error().Message();
  out.resize(n.ok() ? *n : 0);
  return out;
}
Bytes Seal(DataChannel& d, const Bytes& framed) {
  Framed f;
  f.body = framed;
  return Seal(d, f);
}

// Opens a copy in place; "error: <text>", "nothing", or the hex of the framed packet.
std::string Open(DataChannel& d, Bytes packet) {
  auto r = d.Open(std::span<uint8_t>(packet));
  if (!r) return "error: " + r.error().Message();
  if (!*r) return "nothing";
  return base::HexEncode(**r);
}

std::string Unframe(DataChannel& d, Bytes framed) {
  auto r = d.Unframe(framed);
  if (!r) return "error: " + r.error().Message();
  if (!*r) return "nothing";
  return base::HexEncode(**r);
}

TEST(OvpnData, NewDataChannelRefusesWhatItCannotCarry) {
  struct Case {
    std::string cipher;
    int64_t fragment;
    std::string err;  // empty: accepted
  } cases[] = {
      {"AES-256-GCM", 0, ""},
      {"AES-128-GCM", -5, ""},
      {"AES-256-GCM", 72, ""},
      {"CHACHA20-POLY1305", 0, ""},
      {"aes-256-gcm", 0, "data cipher aes-256-gcm is not supported (" + std::string(kDataCiphers) + ")"},
      {"BF-CBC", 0, "data cipher BF-CBC is not supported (" + std::string(kDataCiphers) + ")"},
      {"AES-256-CBC", 0, ""},
      // The HMAC, IV and padding a CBC packet adds must fit as well.
      {"AES-256-CBC", 107, "fragment 107 is too small (at least 108)"},
      {"AES-256-CBC", 108, ""},
      {"AES-256-GCM", 1, "fragment 1 is too small (at least 72)"},
      {"AES-256-GCM", 68, "fragment 68 is too small (at least 72)"},
      {"AES-256-GCM", 71, "fragment 71 is too small (at least 72)"},
  };
  for (const auto& c : cases) {
    auto r = DataChannel::Create(c.cipher, 0, -1, false, c.fragment, TestSlots(1));
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.err) << c.cipher << " " << c.fragment;
  }
}

// AES-CBC with an HMAC, computed from the layout: HMAC(IV || ciphertext),
// IV, CBC(packet id || framed packet) with PKCS#7 padding, behind the header
// (which the HMAC leaves out). Both ways against OpenSSL's one-shot calls.
TEST(OvpnData, CbcHmacMatchesTheLayout) {
  struct Case {
    std::string cipher, auth;
    const EVP_CIPHER* evp;
    const EVP_MD* md;
    int64_t peer;
    size_t len;
  } cases[] = {
      {"AES-256-CBC", "SHA256", EVP_aes_256_cbc(), EVP_sha256(), 7, 1400},
      {"AES-128-CBC", "SHA1", EVP_aes_128_cbc(), EVP_sha1(), -1, 12},  // id and packet fill one block
      {"AES-192-CBC", "SHA512", EVP_aes_192_cbc(), EVP_sha512(), 3, 0},
      {"AES-256-CBC", "SHA512", EVP_aes_256_cbc(), EVP_sha512(), -1, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + "/" + c.auth + " peer " + std::to_string(c.peer) + " len " + std::to_string(c.len));
    const size_t mac = size_t(EVP_MD_get_size(c.md));
    auto slots = TestSlots(5);
    auto r = DataChannel::Create(c.cipher, 0, c.peer, false, 0, slots, c.auth);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto& d = *r;
    const size_t h = d.Header().size();
    const Bytes plain = Pattern(c.len);
    for (uint32_t id = 1; id <= 2; id++) {
      Bytes p = Seal(d, plain);
      const size_t padded = (4 + c.len) / 16 * 16 + 16;
      ASSERT_EQ(p.size(), h + mac + 16 + padded);
      // The HMAC over IV and ciphertext, with the send HMAC key.
      uint8_t want[64];
      unsigned int wl = 0;
      HMAC(c.md, slots[1].data(), int(mac), p.data() + h + mac, 16 + padded, want, &wl);
      EXPECT_EQ(base::HexEncode(std::span(p).subspan(h, mac)), base::HexEncode(std::span(want, wl)));
      // Decrypted with the send key and that IV: the packet id, then the packet.
      Bytes out(padded);
      int len = 0, fin = 0;
      EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
      EVP_DecryptInit_ex(x, c.evp, nullptr, slots[0].data(), p.data() + h + mac);
      EVP_DecryptUpdate(x, out.data(), &len, p.data() + h + mac + 16, int(padded));
      EXPECT_EQ(EVP_DecryptFinal_ex(x, out.data() + len, &fin), 1);
      EVP_CIPHER_CTX_free(x);
      out.resize(size_t(len + fin));
      Bytes expect = {0, 0, 0, uint8_t(id)};
      expect.insert(expect.end(), plain.begin(), plain.end());
      EXPECT_EQ(base::HexEncode(out), base::HexEncode(expect));
    }
    // The server's packet, sealed by its side of the same keys, opens in
    // place and into a buffer of the caller's; a replay yields nothing.
    auto server = DataChannel::Create(c.cipher, 0, c.peer, false, 0, Swapped(slots), c.auth);
    ASSERT_TRUE(server.ok());
    Bytes q = Seal(*server, plain);
    EXPECT_EQ(Open(d, q), base::HexEncode(plain));
    Bytes q2 = Seal(*server, plain);
    Bytes buf(q2.size());
    auto o = d.Open(std::span<const uint8_t>(q2), buf);
    ASSERT_TRUE(o.ok() && o->has_value());
    EXPECT_EQ(base::HexEncode(**o), base::HexEncode(plain));
    EXPECT_EQ(Open(d, q), "nothing");
    // Any flipped bit past the header fails the HMAC; the header is not
    // covered (as in OpenVPN), a cut packet is refused.
    Bytes q3 = Seal(*server, plain);
    for (size_t at : {h, h + mac, h + mac + 16, q3.size() - 1}) {
      Bytes bad = q3;
      bad[at] ^= 0x10;
      EXPECT_EQ(Open(d, bad), "error: cipher: message authentication failed") << at;
    }
    Bytes cut(q3.begin(), q3.end() - 1);
    EXPECT_EQ(Open(d, cut), "error: cipher: message authentication failed");
    EXPECT_EQ(Open(d, q3), base::HexEncode(plain));
  }
  auto sha384 = DataChannel::Create("AES-256-CBC", 0, -1, false, 0, TestSlots(1), "SHA384");
  ASSERT_FALSE(sha384.ok());
  EXPECT_EQ(sha384.error().Message(), "data cipher AES-256-CBC with auth SHA384 is not supported (SHA1, SHA256, SHA512)");
}

// Every datagram stays within the fragment setting, whole or in pieces,
// whatever the cipher adds.
TEST(OvpnDataFragments, DatagramsStayWithinTheSettingForEveryCipher) {
  struct Cipher {
    std::string name, auth;
  } ciphers[] = {{"AES-256-GCM", ""}, {"AES-256-CBC", "SHA1"}, {"AES-128-CBC", "SHA256"}, {"AES-256-CBC", "SHA512"}};
  for (const auto& c : ciphers) {
    for (int64_t frag : {int64_t(200), int64_t(576), int64_t(1300)}) {
      auto d = DataChannel::Create(c.name, 0, 3, false, frag, TestSlots(2), c.auth.empty() ? "SHA1" : c.auth);
      ASSERT_TRUE(d.ok()) << c.name << " " << frag << ": " << d.error().Message();
      for (size_t ip : {size_t(20), size_t(frag - 100), size_t(frag - 68), size_t(frag - 40), size_t(frag), size_t(1500)}) {
        Bytes packet = Pattern(ip);
        auto list = d->Frame(packet);
        ASSERT_TRUE(list.ok());
        for (const auto& f : *list) {
          // What an AEAD datagram leaves of the setting (the IP and UDP
          // headers, and some) is left by every cipher.
          EXPECT_LE(d->SealedSize(f), size_t(frag - 40)) << c.name << "/" << c.auth << " fragment " << frag
                                                         << " packet " << ip;
        }
      }
    }
  }
}

TEST(OvpnData, HeaderAndPacketIDs) {
  auto v2 = Make(TestSlots(1), 7);
  EXPECT_EQ(base::HexEncode(v2.Header()), "48000007");
  auto v2big = Make(TestSlots(1), 0x12345678);
  EXPECT_EQ(base::HexEncode(v2big.Header()), "48345678");  // the low 24 bits
  auto v1 = Make(TestSlots(1), -1);
  EXPECT_EQ(base::HexEncode(v1.Header()), "30");
  // Packet ids count from 1, one per sealed packet.
  for (uint32_t id = 1; id <= 3; id++) {
    auto p = Seal(v2, Pattern(10));
    EXPECT_EQ(base::HexEncode(std::span(p).first(8)), "48000007" + base::HexEncode(Bytes{0, 0, 0, uint8_t(id)}));
    auto q = Seal(v1, Pattern(10));
    EXPECT_EQ(base::HexEncode(std::span(q).first(5)), "30" + base::HexEncode(Bytes{0, 0, 0, uint8_t(id)}));
  }
}

TEST(OvpnData, SealMatchesAesGcmComputedFromTheLayout) {
  struct Case {
    std::string cipher;
    int64_t peer;
    size_t len;
  } cases[] = {{"AES-256-GCM", 7, 1400}, {"AES-256-GCM", -1, 1400}, {"AES-128-GCM", 0x00ABCDEF, 61},
               {"AES-128-GCM", -1, 1}, {"AES-256-GCM", 3, 0}, {"CHACHA20-POLY1305", 9, 1400},
               {"CHACHA20-POLY1305", -1, 33}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher + " peer " + std::to_string(c.peer) + " len " + std::to_string(c.len));
    auto slots = TestSlots(9);
    auto d = Make(slots, c.peer, false, 0, c.cipher);
    Bytes header(d.Header().begin(), d.Header().end());
    const EVP_CIPHER* evp = Evp(c.cipher);
    Bytes plain = Pattern(c.len, 5);
    // Out of place.
    EXPECT_EQ(base::HexEncode(Seal(d, plain)), base::HexEncode(OracleSeal(evp, slots[0].data(), slots[1].data(), header, 1, plain)));
    // In place: the framed packet already sits behind room for header, id and tag.
    Bytes buf(d.Overhead() + plain.size());
    std::copy(plain.begin(), plain.end(), buf.begin() + d.Overhead());
    Framed f;
    f.body = std::span(buf).subspan(d.Overhead());
    auto n = d.Seal(f, buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, buf.size());
    EXPECT_EQ(base::HexEncode(buf), base::HexEncode(OracleSeal(evp, slots[0].data(), slots[1].data(), header, 2, plain)));
  }
}

TEST(OvpnData, OpenReadsWhatAesGcmProducedFromTheLayout) {
  auto slots = TestSlots(3);
  // The header length comes from the packet's opcode, not from the channel.
  for (int64_t channelPeer : {-1, 5}) {
    auto d = Make(slots, channelPeer);
    uint32_t id = 1;
    for (const Bytes& header : {Bytes{0x30}, Bytes{0x48, 0, 0, 5}, Bytes{0x48, 0xAA, 0xBB, 0xCC}}) {
      Bytes plain = Pattern(300, uint8_t(id));
      Bytes packet = OracleSeal(EVP_aes_256_gcm(), slots[2].data(), slots[3].data(), header, id++, plain);
      EXPECT_EQ(Open(d, packet), base::HexEncode(plain));
      // From a read-only datagram into the caller's buffer.
      Bytes again = OracleSeal(EVP_aes_256_gcm(), slots[2].data(), slots[3].data(), header, id++, plain);
      Bytes out(plain.size());
      auto r = d.Open(std::span<const uint8_t>(again), std::span<uint8_t>(out));
      ASSERT_TRUE(r.ok() && r->has_value());
      EXPECT_EQ(base::HexEncode(out), base::HexEncode(plain));
      EXPECT_EQ((*r)->data(), out.data());
    }
  }
}

TEST(OvpnData, OpenRefusesBadPackets) {
  auto slots = TestSlots(3);
  auto server = Make(Swapped(slots), 4);
  auto good = Seal(server, Pattern(40));
  struct Case {
    std::string name;
    std::function<Bytes()> make;
    std::string want;
  } cases[] = {
      {"empty", [] { return Bytes{}; }, "error: short data packet"},
      {"v1 one byte short", [] { return Bytes(20, 0x30); }, "error: short data packet"},
      {"v2 one byte short", [] { return Bytes(23, 0x48); }, "error: short data packet"},
      {"flipped opcode", [&] { auto p = good; p[0] ^= 0x01; return p; }, "error: cipher: message authentication failed"},
      {"flipped peer id", [&] { auto p = good; p[3] ^= 0x01; return p; }, "error: cipher: message authentication failed"},
      {"flipped packet id", [&] { auto p = good; p[7] ^= 0x80; return p; }, "error: cipher: message authentication failed"},
      {"flipped tag", [&] { auto p = good; p[8] ^= 0x01; return p; }, "error: cipher: message authentication failed"},
      {"flipped ciphertext", [&] { auto p = good; p.back() ^= 0x40; return p; }, "error: cipher: message authentication failed"},
      {"cut short", [&] { auto p = good; p.pop_back(); return p; }, "error: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto d = Make(slots, 4);
    EXPECT_EQ(Open(d, c.make()), c.want) << c.name;
  }
  auto d = Make(slots, 4);
  EXPECT_EQ(Open(d, good), base::HexEncode(Pattern(40)));
  auto other = Make(TestSlots(4), 4);
  EXPECT_EQ(Open(other, good), "error: cipher: message authentication failed");  // wrong key
  // Opening in place fails without touching the packet.
  Bytes copy = good;
  EXPECT_FALSE(other.Open(std::span<uint8_t>(copy)).ok());
  EXPECT_EQ(base::HexEncode(copy), base::HexEncode(good));

  // Exactly header + 20 bytes: an empty framed packet.
  auto empty = Seal(server, Bytes{});
  EXPECT_EQ(empty.size(), 24u);
  EXPECT_EQ(Open(d, empty), "");
}

TEST(OvpnDataReplay, WindowAcceptsEachIdOnceWithinItsWidth) {
  struct Case {
    std::string name;
    std::vector<uint32_t> before;  // accepted first
    uint32_t id;
    bool ok;
  } cases[] = {
      {"first", {}, 1, true},
      {"zero", {}, 0, true},
      {"repeat", {1, 2, 3}, 2, false},
      {"reordered", {1, 5}, 3, true},
      {"highest again", {1, 5}, 5, false},
      {"oldest inside", {3000}, 3000 - ReplayWin::kWidth + 1, true},
      {"just too old", {3000}, 3000 - ReplayWin::kWidth, false},
      {"after a jump", {5, 1000000}, 999999, true},
      {"left behind by a jump", {5, 1000000}, 5, false},
      {"top of the id space", {1, 0xFFFFFFFF}, 0xFFFFFFFF, false},
      {"below the top", {0xFFFFFFFF}, 0xFFFFFFFE, true},
  };
  for (const auto& c : cases) {
    ReplayWin w;
    for (uint32_t id : c.before) {
      ASSERT_TRUE(w.Check(id)) << c.name;
      w.Record(id);
    }
    EXPECT_EQ(w.Check(c.id), c.ok) << c.name;
  }
  // Sliding a word at a time forgets exactly what falls out: each id of a
  // long run in shuffled blocks is taken once, and refused the second time.
  ReplayWin w;
  std::vector<uint32_t> ids(20000);
  std::iota(ids.begin(), ids.end(), 1);
  for (size_t i = 0; i + 1000 <= ids.size(); i += 1000) std::reverse(ids.begin() + i, ids.begin() + i + 1000);
  for (uint32_t id : ids) {
    ASSERT_TRUE(w.Check(id)) << id;
    w.Record(id);
    ASSERT_FALSE(w.Check(id)) << id;
  }
  for (uint32_t id = 20000 - ReplayWin::kWidth + 1; id <= 20000; id++) ASSERT_FALSE(w.Check(id)) << id;
}

TEST(OvpnDataReplay, ReplayedPacketsAreDroppedAndCounted) {
  auto slots = TestSlots(3);
  auto server = Make(Swapped(slots), 1);
  auto d = Make(slots, 1);
  std::vector<Bytes> sent;
  for (int i = 0; i < 5; i++) sent.push_back(Seal(server, Pattern(20, uint8_t(i))));
  // Out of order is fine; each packet is delivered once.
  for (int i : {1, 0, 4, 2}) EXPECT_EQ(Open(d, sent[i]), base::HexEncode(Pattern(20, uint8_t(i))));
  for (int i : {1, 4, 0}) EXPECT_EQ(Open(d, sent[i]), "nothing");
  EXPECT_EQ(d.ReplayDropped(), 3u);
  EXPECT_EQ(Open(d, sent[3]), base::HexEncode(Pattern(20, 3)));

  // Only an authentic packet moves the window: a forged packet with a far
  // higher id is refused and leaves later ids welcome.
  auto forged = Seal(server, Pattern(20));
  forged[4] = 0x7F;  // packet id 0x7F0000xx
  forged.back() ^= 1;
  EXPECT_EQ(Open(d, forged), "error: cipher: message authentication failed");
  auto next = Seal(server, Pattern(20, 9));
  EXPECT_EQ(Open(d, next), base::HexEncode(Pattern(20, 9)));
  EXPECT_EQ(d.ReplayDropped(), 3u);

  // Too old: more than the window's width behind the newest.
  auto old = Seal(server, Pattern(20));
  server.SetLastPacketIDForTest(10 + ReplayWin::kWidth);
  EXPECT_EQ(Open(d, Seal(server, Pattern(20))), base::HexEncode(Pattern(20)));
  EXPECT_EQ(Open(d, old), "nothing");
  EXPECT_EQ(d.ReplayDropped(), 4u);
}

TEST(OvpnData, PacketIDsAreNeverReused) {
  auto d = Make(TestSlots(1), 2);
  d.SetLastPacketIDForTest(0xFFFFFFFE);
  auto last = Seal(d, Pattern(10));
  EXPECT_EQ(base::HexEncode(std::span(last).subspan(4, 4)), "ffffffff");
  Bytes out(d.Overhead() + 10);
  Framed f;
  auto body = Pattern(10);
  f.body = body;
  auto r = d.Seal(f, out);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrPacketIDsExhausted()));
  EXPECT_EQ(d.LastPacketID(), 0xFFFFFFFFu);
}

TEST(OvpnData, FramingForSending) {
  Bytes q = Pattern(3);
  struct Case {
    bool comp;
    int64_t frag;
    std::string want;
  } cases[] = {
      {false, 0, "010e1b"},
      {true, 0, "fa010e1b"},
      {false, 1300, "00000000010e1b"},
      {true, 1300, "00000000fa010e1b"},
  };
  for (const auto& c : cases) {
    auto d = Make(TestSlots(1), -1, c.comp, c.frag);
    auto list = d.Frame(q);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(base::HexEncode((*list)[0].Bytes()), c.want) << c.comp << " " << c.frag;
    EXPECT_EQ((*list)[0].prefixLen, d.FramePrefix());
  }
  // The ping is framed like any packet.
  auto d = Make(TestSlots(1), -1, true, 1300);
  auto ping = d.Frame(kPingPayload);
  ASSERT_TRUE(ping.ok());
  EXPECT_EQ(base::HexEncode((*ping)[0].Bytes()), "00000000fa" + base::HexEncode(kPingPayload));
}

TEST(OvpnData, SealInPlaceWithFramingPrefix) {
  // The session's way: the IP packet sits at headroom(); frame and seal write
  // everything in front of it, and the peer reads it back.
  auto slots = TestSlots(2);
  auto d = Make(slots, 3, true, 1400);
  auto server = Make(Swapped(slots), 3, true, 1400);
  Bytes ip = Pattern(1000);
  Bytes buf(d.Headroom() + ip.size());
  std::copy(ip.begin(), ip.end(), buf.begin() + d.Headroom());
  auto list = d.Frame(std::span(buf).subspan(d.Headroom()));
  ASSERT_TRUE(list.ok() && list->size() == 1);
  auto n = d.Seal((*list)[0], buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, buf.size());
  Bytes header(d.Header().begin(), d.Header().end());
  Bytes framed = {0, 0, 0, 0, 0xFA};
  framed.insert(framed.end(), ip.begin(), ip.end());
  EXPECT_EQ(base::HexEncode(buf), base::HexEncode(OracleSeal(EVP_aes_256_gcm(), slots[0].data(), slots[1].data(), header, 1, framed)));
  auto opened = server.Open(std::span<uint8_t>(buf));
  ASSERT_TRUE(opened.ok() && opened->has_value());
  auto got = server.Unframe(**opened);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(base::HexEncode(**got), base::HexEncode(ip));
}

uint32_t FragHeader(const Framed& f) {
  return uint32_t(f.prefix[0]) << 24 | uint32_t(f.prefix[1]) << 16 | uint32_t(f.prefix[2]) << 8 | f.prefix[3];
}

TEST(OvpnDataFragments, SplitSoThePeerCanReassemble) {
  struct Case {
    int64_t frag;
    bool comp;
    size_t ipLen;
    std::vector<size_t> bodies;  // framed body lengths after the fragment header
  } cases[] = {
      {1300, true, 1231, {1232}},               // content = M: whole
      {1300, true, 1232, {1232, 1}},            // one over
      {1301, false, 1234, {1232, 2}},           // M = 1233: bodies rounded down to a multiple of 4
      {1303, true, 3000, {1232, 1232, 537}},
      {72, false, 9, {4, 4, 1}},                // the smallest setting
      {100, false, 32 * 32, {}},                // exactly 32 fragments
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.frag) + " " + std::to_string(c.ipLen));
    auto d = Make(TestSlots(1), -1, c.comp, c.frag);
    Bytes ip = Pattern(c.ipLen);
    auto list = d.Frame(ip);
    ASSERT_TRUE(list.ok());
    std::vector<size_t> bodies;
    Bytes joined;
    for (const auto& f : *list) {
      auto b = f.Bytes();
      bodies.push_back(b.size() - 4);
      joined.insert(joined.end(), b.begin() + 4, b.end());
    }
    if (!c.bodies.empty()) {
      EXPECT_EQ(bodies, c.bodies);
    }
    Bytes content = ip;
    if (c.comp) content.insert(content.begin(), 0xFA);
    EXPECT_EQ(base::HexEncode(joined), base::HexEncode(content));
    if (list->size() == 1) {
      EXPECT_EQ(FragHeader((*list)[0]), 0u);
      continue;
    }
    const size_t body = bodies[0];
    for (size_t i = 0; i < list->size(); i++) {
      uint32_t h = FragHeader((*list)[i]);
      bool last = i + 1 == list->size();
      EXPECT_EQ(h & 3, last ? 2u : 1u);
      EXPECT_EQ((h >> 2) & 0xFF, 1u);  // the first fragmented packet's sequence id
      EXPECT_EQ((h >> 10) & 0x1F, i);
      // All but the last are equal and a multiple of 4; the last tells that size.
      EXPECT_EQ(h >> 15, last ? body / 4 : 0u);
      if (!last) {
        EXPECT_EQ(bodies[i], body);
      }
      EXPECT_EQ(body % 4, 0u);
      EXPECT_LE(bodies[i], body);
    }
  }
}

TEST(OvpnDataFragments, MoreThan32FragmentsIsRefused) {
  auto d = Make(TestSlots(1), -1, false, 100);  // bodies of 32 bytes
  auto r = d.Frame(Pattern(32 * 32 + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "packet of 1025 bytes needs more than 32 fragments of 32 bytes");
  // No sequence id was spent.
  auto ok = d.Frame(Pattern(100));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((FragHeader((*ok)[0]) >> 2) & 0xFF, 1u);
}

TEST(OvpnDataFragments, SequenceIDsWrap) {
  auto d = Make(TestSlots(1), -1, false, 100);
  Bytes ip = Pattern(50);
  for (int n = 1; n <= 257; n++) {
    auto r = d.Frame(ip);
    ASSERT_TRUE(r.ok());
    uint32_t seq = (FragHeader((*r)[0]) >> 2) & 0xFF;
    EXPECT_EQ(seq, uint32_t(n % 256)) << n;
  }
}

// Sends `ip` framed and sealed by `from`, then delivers the data packets in
// `order` to `to`; what each delivery yields.
std::vector<std::string> Deliver(DataChannel& from, DataChannel& to, const Bytes& ip, const std::vector<size_t>& order) {
  auto list = from.Frame(ip);
  EXPECT_TRUE(list.ok());
  std::vector<Bytes> packets;
  for (const auto& f : *list) packets.push_back(Seal(from, f));
  std::vector<std::string> got;
  for (size_t i : order) {
    Bytes p = packets.at(i);
    auto opened = to.Open(std::span<uint8_t>(p));
    EXPECT_TRUE(opened.ok() && opened->has_value());
    got.push_back(Unframe(to, Bytes((*opened)->begin(), (*opened)->end())));
  }
  return got;
}

TEST(OvpnDataFragments, ReassembledInAnyOrder) {
  auto slots = TestSlots(6);
  auto client = Make(slots, 1, true, 100);  // 32-byte bodies
  auto server = Make(Swapped(slots), 1, true, 100);
  Bytes ip = Pattern(100);  // 101 bytes of content: 4 fragments
  std::vector<size_t> order = {0, 1, 2, 3};
  int orders = 0;
  do {
    auto got = Deliver(client, server, ip, order);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(got[i], "nothing");
    EXPECT_EQ(got[3], base::HexEncode(ip));
    orders++;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 24);
}

Bytes Frag(uint32_t type, uint8_t seq, uint8_t id, const Bytes& body) {
  uint32_t h = type | uint32_t(seq) << 2 | uint32_t(id) << 10;
  Bytes b(4 + body.size());
  b[0] = uint8_t(h >> 24), b[1] = uint8_t(h >> 16), b[2] = uint8_t(h >> 8), b[3] = uint8_t(h);
  std::copy(body.begin(), body.end(), b.begin() + 4);
  return b;
}

TEST(OvpnDataFragments, ReassemblyOfReceivedFragments) {
  const Bytes A = {1, 2, 3}, B = {4, 5}, C = {6}, X = {9, 9};
  struct Step {
    uint32_t type;
    uint8_t seq, id;
    Bytes body;
    std::string want;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"whole", {{0, 0, 0, A, "010203"}}},
      {"type 3 is dropped", {{3, 0, 0, A, "nothing"}}},
      {"in order", {{1, 4, 0, A, "nothing"}, {1, 4, 1, B, "nothing"}, {2, 4, 2, C, "0102030405" "06"}}},
      {"reverse", {{2, 4, 2, C, "nothing"}, {1, 4, 1, B, "nothing"}, {1, 4, 0, A, "010203040506"}}},
      {"missing piece", {{1, 4, 0, A, "nothing"}, {2, 4, 2, C, "nothing"}}},
      {"empty body is not received", {{1, 4, 0, A, "nothing"}, {1, 4, 1, {}, "nothing"}, {2, 4, 2, C, "nothing"}}},
      {"single last fragment", {{2, 7, 0, A, "010203"}}},
      // A second body for an id belongs to another packet: start again.
      {"duplicate restarts",
       {{1, 4, 0, A, "nothing"}, {1, 4, 1, B, "nothing"}, {1, 4, 0, X, "nothing"}, {2, 4, 1, C, "090906"}}},
      {"second last restarts", {{1, 4, 0, A, "nothing"}, {2, 4, 2, C, "nothing"}, {2, 4, 1, B, "nothing"}, {1, 4, 0, X, "09090405"}}},
      {"two packets interleaved",
       {{1, 4, 0, A, "nothing"}, {1, 5, 0, X, "nothing"}, {2, 5, 1, C, "090906"}, {2, 4, 1, B, "0102030405"}}},
      {"parts above the last are not used", {{1, 4, 3, X, "nothing"}, {1, 4, 0, A, "nothing"}, {2, 4, 1, B, "0102030405"}}},
      // Sequence ids further than 16 behind the newest are stale.
      {"stale after the window moved",
       {{1, 4, 0, A, "nothing"}, {2, 20, 0, X, "0909"}, {2, 4, 1, B, "nothing"}}},
      {"late but inside the window",
       {{1, 4, 0, A, "nothing"}, {2, 19, 0, X, "0909"}, {2, 4, 1, B, "0102030405"}}},
  };
  for (const auto& c : cases) {
    auto d = Make(TestSlots(1), -1, false, 1000);
    for (size_t i = 0; i < c.steps.size(); i++) {
      const auto& s = c.steps[i];
      EXPECT_EQ(Unframe(d, Frag(s.type, s.seq, s.id, s.body)), s.want) << c.name << " step " << i;
    }
  }
  auto d = Make(TestSlots(1), -1, false, 1000);
  EXPECT_EQ(Unframe(d, {0, 0, 0}), "error: short fragment header");
}

TEST(OvpnDataFragments, WrappedSequenceIDNeverJoinsOldPieces) {
  auto d = Make(TestSlots(1), -1, false, 1000);
  EXPECT_EQ(Unframe(d, Frag(1, 5, 0, {1, 2})), "nothing");
  // 256 more fragmented packets: the id comes round to 5 again.
  for (int i = 6; i < 256 + 5; i++) EXPECT_EQ(Unframe(d, Frag(2, uint8_t(i), 0, {7})), "07");
  EXPECT_EQ(Unframe(d, Frag(2, 5, 1, {3})), "nothing");
  EXPECT_EQ(Unframe(d, Frag(1, 5, 0, {4})), "0403");
  EXPECT_EQ(d.FragmentsDropped(), 0u);
  // A fragment from far behind is counted.
  EXPECT_EQ(Unframe(d, Frag(1, 241, 0, {4})), "nothing");
  EXPECT_EQ(d.FragmentsDropped(), 1u);

  // Also when every packet that would have reused the buffer's slot was lost:
  // the id comes round in big steps.
  auto e = Make(TestSlots(1), -1, false, 1000);
  EXPECT_EQ(Unframe(e, Frag(1, 4, 0, {1, 2})), "nothing");
  for (int seq : {101, 201, 3}) EXPECT_EQ(Unframe(e, Frag(2, uint8_t(seq), 0, {7})), "07");
  EXPECT_EQ(Unframe(e, Frag(2, 4, 1, {3})), "nothing");
}

TEST(OvpnDataFragments, OldBuffersExpire) {
  auto d = Make(TestSlots(1), -1, false, 1000);
  auto now = Clock::now();
  d.SetClock([&] { return now; });
  EXPECT_EQ(Unframe(d, Frag(1, 4, 0, {1})), "nothing");
  now += std::chrono::milliseconds(10500);
  // The buffer is gone before this piece is stored; it starts a new one.
  EXPECT_EQ(Unframe(d, Frag(2, 4, 1, {2})), "nothing");
  EXPECT_EQ(Unframe(d, Frag(1, 4, 0, {3})), "0302");
  EXPECT_EQ(Unframe(d, Frag(1, 4, 0, {1})), "nothing");
  now += std::chrono::seconds(10);  // exactly 10 s: still kept
  EXPECT_EQ(Unframe(d, Frag(2, 4, 1, {2})), "0102");
}

TEST(OvpnDataFragments, ReassemblyIsBounded) {
  auto d = Make(TestSlots(1), -1, false, 100000);
  Bytes big(20000, 0xAB);
  for (uint8_t id = 0; id < 3; id++) EXPECT_EQ(Unframe(d, Frag(1, 1, id, big)), "nothing");
  EXPECT_EQ(d.FragmentsDropped(), 0u);
  EXPECT_EQ(Unframe(d, Frag(1, 1, 3, big)), "nothing");  // 80000 bytes: over the bound
  EXPECT_EQ(d.FragmentsDropped(), 1u);
  EXPECT_EQ(Unframe(d, Frag(2, 1, 4, {1})), "nothing");  // the earlier pieces are gone
}

TEST(OvpnData, UnframeCompLZOAndKeepalive) {
  Bytes occ(kOccMagic.begin(), kOccMagic.end());
  Bytes occMore = occ;
  occMore.push_back(1);
  Bytes ping(kPingPayload.begin(), kPingPayload.end());
  Bytes ping15(ping.begin(), ping.end() - 1);
  Bytes fa = {0xFA};
  auto withFA = [&](Bytes b) { b.insert(b.begin(), 0xFA); return b; };
  struct Case {
    std::string name;
    bool comp;
    Bytes in;
    std::string want;
  } cases[] = {
      {"plain", false, {0x45, 1, 2}, "450102"},
      {"no comp-lzo: no byte examined", false, {0xFA, 1}, "fa01"},
      {"FA removed", true, {0xFA, 0x45, 1}, "4501"},
      {"FB swapped back", true, {0xFB, 0xA, 0xB, 0xC}, "0c0a0b"},
      {"FB and one byte", true, {0xFB, 0xA}, "0a"},
      {"lone FB", true, {0xFB}, "nothing"},
      {"lone FA", true, {0xFA}, "nothing"},
      {"other byte kept", true, {0x00, 1}, "0001"},
      {"LZO that is no LZO", true, {0x66, 1}, "error: " + ErrDecompress().Message()},
      {"empty", true, {}, "nothing"},
      {"empty without comp-lzo", false, {}, "nothing"},
      {"ping", false, ping, "nothing"},
      {"ping after FA", true, withFA(ping), "nothing"},
      {"15 bytes of the ping", false, ping15, base::HexEncode(ping15)},
      {"OCC", false, occ, "nothing"},
      {"OCC with more", true, withFA(occMore), "nothing"},
  };
  for (const auto& c : cases) {
    auto d = Make(TestSlots(1), -1, c.comp, 0);
    EXPECT_EQ(Unframe(d, c.in), c.want) << c.name;
  }
  // Through fragmentation too.
  auto d = Make(TestSlots(1), -1, true, 1000);
  EXPECT_EQ(Unframe(d, Bytes{0, 0, 0, 0, 0xFB, 1, 2, 3}), "030102");
  EXPECT_EQ(Unframe(d, Frag(1, 1, 0, {0xFB, 1})), "nothing");
  EXPECT_EQ(Unframe(d, Frag(2, 1, 1, {2, 3})), "030102");
}

const CompFraming kFramings[] = {CompFraming::None, CompFraming::LZO, CompFraming::Swap, CompFraming::V2};

std::string Name(CompFraming f) {
  switch (f) {
    case CompFraming::None:
      return "none";
    case CompFraming::LZO:
      return "lzo";
    case CompFraming::Swap:
      return "swap";
    case CompFraming::V2:
      return "v2";
  }
  return "?";
}

// What one received data packet yields, as Unframe tells it.
std::string OpenAndUnframe(DataChannel& d, Bytes packet) {
  auto opened = d.Open(std::span<uint8_t>(packet));
  if (!opened) return "error: " + opened.error().Message();
  if (!*opened) return "nothing";
  return Unframe(d, Bytes((*opened)->begin(), (*opened)->end()));
}

// Frames and seals `ip` with `from`, then opens and unframes each data
// packet with `to`: what the last one yields, after checking the ones before
// yield nothing. The number of data packets in `count`.
std::string SendThrough(DataChannel& from, DataChannel& to, const Bytes& ip, size_t* count) {
  auto list = from.Frame(ip);
  if (!list) return "frame error: " + list.error().Message();
  *count = list->size();
  std::string got;
  for (size_t i = 0; i < list->size(); i++) {
    got = OpenAndUnframe(to, Seal(from, (*list)[i]));
    if (i + 1 < list->size()) {
      EXPECT_EQ(got, "nothing") << "fragment " << i;
    }
  }
  return got;
}

TEST(OvpnDataFraming, EveryFramingRoundTrips) {
  auto starting = [](uint8_t first, size_t n) {
    Bytes b = Pattern(n);
    b[0] = first;
    return b;
  };
  const Bytes packets[] = {
      Pattern(1),
      Pattern(60),
      Pattern(300),
      starting(0x50, 1),    // the v2 framing byte: escaped
      starting(0x50, 300),
      starting(0xFA, 40),   // the comp-lzo bytes, at the start of a packet
      starting(0xFB, 40),
      starting(0x66, 40),
      starting(0x45, 1400),
  };
  auto slots = TestSlots(4);
  for (CompFraming mode : kFramings) {
    for (int64_t frag : {int64_t{0}, int64_t{200}}) {
      SCOPED_TRACE(Name(mode) + " fragment " + std::to_string(frag));
      // Built with the profile's comp-lzo on; the pushed framing replaces it.
      auto client = Make(slots, 3, true, frag);
      auto server = Make(Swapped(slots), 3, true, frag);
      client.SetFraming(mode);
      server.SetFraming(mode);
      for (const auto& ip : packets) {
        SCOPED_TRACE(base::HexEncode(std::span(ip).first(1)) + " and " + std::to_string(ip.size() - 1) + " more");
        size_t count = 0;
        EXPECT_EQ(SendThrough(client, server, ip, &count), base::HexEncode(ip));
        if (frag > 0 && ip.size() >= 300) {
          EXPECT_GT(count, 1u);
        }
        EXPECT_EQ(SendThrough(server, client, ip, &count), base::HexEncode(ip));
      }
      // The keepalive ping is framed like any packet and dropped on arrival.
      size_t count = 0;
      EXPECT_EQ(SendThrough(client, server, Bytes(kPingPayload.begin(), kPingPayload.end()), &count), "nothing");
    }
  }
}

TEST(OvpnDataFraming, SealAtHeadroom) {
  // The session's way: the packet sits at headroom(), which allows for what
  // any framing puts in front of it, and the data packet is built around it
  // in the same buffer. Framings that rearrange the packet frame a copy.
  auto slots = TestSlots(5);
  for (CompFraming mode : kFramings) {
    for (int64_t frag : {int64_t{0}, int64_t{1400}}) {
      for (uint8_t first : {uint8_t{0x45}, uint8_t{0x50}}) {
        SCOPED_TRACE(Name(mode) + " fragment " + std::to_string(frag) + " first " + std::to_string(first));
        auto client = Make(slots, 3, false, frag);
        auto server = Make(Swapped(slots), 3, false, frag);
        client.SetFraming(mode);
        server.SetFraming(mode);
        Bytes ip = Pattern(1000);
        ip[0] = first;
        const size_t room = client.Headroom() + ip.size();
        Bytes buf(room + 8);  // spare bytes, so that sealing goes on where room runs short
        std::copy(ip.begin(), ip.end(), buf.begin() + client.Headroom());
        auto list = client.Frame(std::span(buf).subspan(client.Headroom(), ip.size()));
        if (!list.ok() || list->size() != 1) {
          ADD_FAILURE() << "not one framed packet";
          continue;
        }
        const Framed& f = (*list)[0];
        // Only a V2 escape (no IP packet starts with 0x50) needs more: its two bytes.
        const size_t extra = mode == CompFraming::V2 && first == 0x50 ? 2 : 0;
        EXPECT_LE(client.SealedSize(f), room + extra) << "the data packet outgrows the buffer the packet was put in";
        // seal takes the packet where it lies or from elsewhere, never half-way.
        const bool inBuf = f.body.data() >= buf.data() && f.body.data() < buf.data() + buf.size();
        if (inBuf) {
          EXPECT_EQ(f.body.data() - buf.data(), std::ptrdiff_t(client.Overhead() + f.prefixLen))
              << "the packet at headroom() is not where sealing in place expects it";
        }
        auto n = client.Seal(f, std::span(buf).first(std::max(room, client.SealedSize(f))));
        ASSERT_TRUE(n.ok()) << n.error().Message();
        EXPECT_EQ(*n, client.SealedSize(f));
        EXPECT_EQ(OpenAndUnframe(server, Bytes(buf.begin(), buf.begin() + *n)), base::HexEncode(ip));
      }
    }
  }
}

TEST(OvpnDataFraming, WireBytes) {
  struct Case {
    CompFraming mode;
    int64_t frag;
    Bytes ip;
    std::string want;  // the framed packet
  } cases[] = {
      {CompFraming::None, 0, {0x45, 1, 2}, "450102"},
      {CompFraming::LZO, 0, {0x45, 1, 2}, "fa450102"},
      // The swap byte first, and the packet's first byte moved to the end.
      {CompFraming::Swap, 0, {0x45, 1, 2}, "fb010245"},
      {CompFraming::Swap, 0, {0x45}, "fb45"},
      {CompFraming::Swap, 1300, {0x45, 1, 2}, "00000000fb010245"},
      // Unchanged, unless it would read as a framing header.
      {CompFraming::V2, 0, {0x45, 1, 2}, "450102"},
      {CompFraming::V2, 1300, {0x45, 1, 2}, "00000000450102"},
      {CompFraming::V2, 0, {0x50, 1, 2}, "5000500102"},
      {CompFraming::V2, 1300, {0x50, 1, 2}, "000000005000500102"},
  };
  auto slots = TestSlots(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(Name(c.mode) + " fragment " + std::to_string(c.frag) + " " + base::HexEncode(c.ip));
    auto d = Make(slots, 2, false, c.frag);
    d.SetFraming(c.mode);
    auto list = d.Frame(c.ip);
    ASSERT_TRUE(list.ok() && list->size() == 1);
    Bytes framed = (*list)[0].Bytes();
    EXPECT_EQ(base::HexEncode(framed), c.want);
    // What goes on the wire is exactly those bytes, encrypted.
    Bytes header(d.Header().begin(), d.Header().end());
    EXPECT_EQ(base::HexEncode(Seal(d, (*list)[0])),
              base::HexEncode(OracleSeal(EVP_aes_256_gcm(), slots[0].data(), slots[1].data(), header, 1, framed)));
  }
}

TEST(OvpnDataFraming, UnframeReceived) {
  struct Case {
    std::string name;
    CompFraming mode;
    Bytes in;
    std::string want;
  } cases[] = {
      {"v2 plain", CompFraming::V2, {0x45, 1}, "4501"},
      {"v2 escaped", CompFraming::V2, {0x50, 0, 0x50, 1}, "5001"},
      {"v2 header alone", CompFraming::V2, {0x50, 0}, "nothing"},
      {"v2 lz4 that is no LZ4", CompFraming::V2, {0x50, 1, 0x45, 1}, "error: " + ErrDecompress().Message()},
      {"v2 other algorithm", CompFraming::V2, {0x50, 0xFF},
       "error: server sent a packet compressed with an unknown algorithm"},
      {"v2 cut header", CompFraming::V2, {0x50}, "error: " + ErrDecompress().Message()},
      {"v2 has no comp-lzo byte", CompFraming::V2, {0xFA, 1}, "fa01"},
      {"v2 has no swap byte", CompFraming::V2, {0xFB, 1, 2}, "fb0102"},
      {"swap", CompFraming::Swap, {0xFB, 1, 2, 0x45}, "450102"},
      {"lone swap byte", CompFraming::Swap, {0xFB}, "nothing"},
      {"swap of one byte", CompFraming::Swap, {0xFB, 0x45}, "45"},
      {"swap channel, comp-lzo byte", CompFraming::Swap, {0xFA, 0x45}, "45"},
      {"swap channel, LZO that is no LZO", CompFraming::Swap, {0x66, 1}, "error: " + ErrDecompress().Message()},
      {"none leaves v2 bytes", CompFraming::None, {0x50, 1}, "5001"},
      {"none leaves swap bytes", CompFraming::None, {0xFB, 1}, "fb01"},
  };
  for (const auto& c : cases) {
    auto d = Make(TestSlots(1), -1, true, 0);
    d.SetFraming(c.mode);
    EXPECT_EQ(Unframe(d, c.in), c.want) << c.name;
  }
  auto d = Make(TestSlots(1), -1, false, 0);
  d.SetFraming(CompFraming::V2);
  // Shared errors: a flood of bad packets allocates nothing.
  Bytes other = {0x50, 0x02, 0x45};
  auto r = d.Unframe(other);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCompressed()));
  Bytes corrupt = {0x50, 0x01, 0x45};
  r = d.Unframe(corrupt);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDecompress()));
  // Through fragmentation: the framing is read from the reassembled packet.
  auto f = Make(TestSlots(1), -1, false, 1000);
  f.SetFraming(CompFraming::V2);
  EXPECT_EQ(Unframe(f, Frag(1, 1, 0, {0x50})), "nothing");
  EXPECT_EQ(Unframe(f, Frag(2, 1, 1, {0x00, 0x50, 7})), "5007");
  EXPECT_EQ(Unframe(f, Frag(1, 2, 0, {0x50})), "nothing");
  EXPECT_EQ(Unframe(f, Frag(2, 2, 1, {0x02, 0x45})), "error: " + ErrCompressed().Message());
  f.SetFraming(CompFraming::Swap);
  EXPECT_EQ(Unframe(f, Frag(1, 3, 0, {0xFB, 1})), "nothing");
  EXPECT_EQ(Unframe(f, Frag(2, 3, 1, {2, 0x45})), "450102");
}

// ---- Decompression: what a server compressed, in each framing it uses ----

// Lines of text: what a server's compression shrinks, and what stalled while
// such packets were dropped.
Bytes Text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; i++) s += fmt::format("line {:05}: the quick brown fox jumps over the lazy dog\n", i);
  return Bytes(s.begin(), s.begin() + n);
}
Bytes Noise(size_t n) {
  std::mt19937 g(7);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

Bytes LZO(const Bytes& in) {
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  Bytes out(in.size() + in.size() / 16 + 67);  // the library's worst case
  lzo_uint n = out.size();
  EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &n, work.data()), LZO_E_OK);
  out.resize(n);
  return out;
}
Bytes LZ4(const Bytes& in) {
  Bytes out(LZ4_compressBound(int(in.size())));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                     int(in.size()), int(out.size()));
  EXPECT_GT(n, 0);
  out.resize(std::max(n, 0));
  return out;
}

// How a server puts compressed data in a packet.
enum class Wire { LZO, LZ4Swap, LZ4V2 };
Bytes OnWire(Wire w, const Bytes& c) {
  Bytes b;
  switch (w) {
    case Wire::LZO:
      b = {0x66};
      b.insert(b.end(), c.begin(), c.end());
      break;
    case Wire::LZ4Swap:
      // The swap framing's rule holds for compressed data too: its first byte travels last.
      b = {0x69};
      if (!c.empty()) {
        b.insert(b.end(), c.begin() + 1, c.end());
        b.push_back(c[0]);
      }
      break;
    case Wire::LZ4V2:
      b = {0x50, 0x01};
      b.insert(b.end(), c.begin(), c.end());
      break;
  }
  return b;
}
Bytes Compressed(Wire w, const Bytes& ip) { return OnWire(w, w == Wire::LZO ? LZO(ip) : LZ4(ip)); }

// A packet the server did not compress, framed as it would be.
Bytes Plain(CompFraming f, const Bytes& ip) {
  std::vector<uint8_t> scratch;
  auto c = CompFrame(f, ip, scratch);
  Bytes b(c.content.begin(), c.content.end());
  if (c.hasByte) b.insert(b.begin(), c.byte);
  return b;
}

// What the channel yields for `content` sent in fragments of at most 1000
// bytes (or whole when it fits), after checking the pieces before the last
// yield nothing.
std::string UnframeInPieces(DataChannel& d, const Bytes& content, uint8_t seq) {
  if (content.size() <= 1000) return Unframe(d, Frag(kFragWhole, 0, 0, content));
  std::string got;
  for (size_t off = 0, id = 0; off < content.size(); off += 1000, id++) {
    const bool last = off + 1000 >= content.size();
    Bytes piece(content.begin() + off, content.begin() + std::min(content.size(), off + 1000));
    got = Unframe(d, Frag(last ? kFragLast : kFragNotLast, seq, uint8_t(id), piece));
    if (!last) {
      EXPECT_EQ(got, "nothing") << "fragment " << id;
    }
  }
  return got;
}

struct CompressedWay {
  std::string name;
  CompFraming framing;
  Wire wire;
};
const CompressedWay kCompressedWays[] = {
    {"comp-lzo: LZO", CompFraming::LZO, Wire::LZO},
    {"compress lz4: LZ4, swapped", CompFraming::Swap, Wire::LZ4Swap},
    {"compress lz4-v2: LZ4 behind the v2 header", CompFraming::V2, Wire::LZ4V2},
    // Either one-byte framing reads the other's bytes.
    {"LZO on a swap channel", CompFraming::Swap, Wire::LZO},
    {"swapped LZ4 on an LZO channel", CompFraming::LZO, Wire::LZ4Swap},
};

TEST(OvpnDataDecompress, WhatTheServerCompressedArrivesWhole) {
  const Bytes packets[] = {
      Text(1400),
      Noise(1400),  // incompressible, sent compressed all the same
      Text(1),
      Text(kMaxDecompressed),  // exactly the bound
      Bytes{},                 // nothing at all
  };
  for (const auto& way : kCompressedWays) {
    for (int64_t frag : {int64_t{0}, int64_t{1300}}) {
      SCOPED_TRACE(way.name + " fragment " + std::to_string(frag));
      auto d = Make(TestSlots(1), -1, false, frag);
      d.SetFraming(way.framing);
      uint8_t seq = 0;
      for (const auto& ip : packets) {
        SCOPED_TRACE(std::to_string(ip.size()) + " bytes");
        const std::string want = ip.empty() ? "nothing" : base::HexEncode(ip);
        const Bytes wire = Compressed(way.wire, ip);
        EXPECT_EQ(frag > 0 ? UnframeInPieces(d, wire, ++seq) : Unframe(d, wire), want);
        // A packet the server left uncompressed still arrives as it was, not
        // as the one decompressed before it.
        const Bytes plain = Pattern(300, uint8_t(ip.size()));
        const Bytes framed = Plain(way.framing, plain);
        EXPECT_EQ(frag > 0 ? UnframeInPieces(d, framed, ++seq) : Unframe(d, framed), base::HexEncode(plain));
      }
    }
  }
}

TEST(OvpnDataDecompress, BadCompressedPacketsAreDroppedAndHarmNothing) {
  auto cut = [](Bytes b) {
    b.pop_back();
    return b;
  };
  auto more = [](Bytes b) {
    b.push_back(0);
    return b;
  };
  const Bytes text = Text(1400), over = Text(kMaxDecompressed + 1);
  const std::string corrupt = "error: " + ErrDecompress().Message();
  struct Case {
    std::string name;
    Wire wire;  // the way of the good packet that follows
    Bytes in;
    std::string want;
  } cases[] = {
      {"LZO cut short", Wire::LZO, cut(Compressed(Wire::LZO, text)), corrupt},
      {"LZO with a byte after its end", Wire::LZO, more(Compressed(Wire::LZO, text)), corrupt},
      {"LZO one byte over the bound", Wire::LZO, Compressed(Wire::LZO, over), corrupt},
      // One literal, then a match 2 KiB back.
      {"LZO reaching back before the start", Wire::LZO, {0x66, 0x12, 0x41, 0x7C, 0xFF, 0x11, 0, 0}, corrupt},
      {"LZO byte alone", Wire::LZO, {0x66}, corrupt},
      {"swapped LZ4 cut short", Wire::LZ4Swap, OnWire(Wire::LZ4Swap, cut(LZ4(text))), corrupt},
      {"swapped LZ4 one byte over the bound", Wire::LZ4Swap, Compressed(Wire::LZ4Swap, over), corrupt},
      // A match 1 byte back, with nothing written yet.
      {"swapped LZ4 reaching back before the start", Wire::LZ4Swap, OnWire(Wire::LZ4Swap, {0x00, 0x01, 0x00, 0, 0, 0}),
       corrupt},
      {"LZ4 swap byte alone", Wire::LZ4Swap, {0x69}, corrupt},
      {"v2 LZ4 cut short", Wire::LZ4V2, OnWire(Wire::LZ4V2, cut(LZ4(text))), corrupt},
      {"v2 LZ4 one byte over the bound", Wire::LZ4V2, Compressed(Wire::LZ4V2, over), corrupt},
      {"v2 LZ4 whose literal length runs past the end", Wire::LZ4V2, {0x50, 0x01, 0xF0}, corrupt},
      {"v2 LZ4 header alone", Wire::LZ4V2, {0x50, 0x01}, corrupt},
      {"v2 unknown algorithm", Wire::LZ4V2, {0x50, 0x02, 0x10, 0x45}, "error: " + ErrCompressed().Message()},
  };
  const Bytes good = Text(500);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Make(TestSlots(1), -1, false, 0);
    d.SetFraming(c.wire == Wire::LZO       ? CompFraming::LZO
                 : c.wire == Wire::LZ4Swap ? CompFraming::Swap
                                           : CompFraming::V2);
    EXPECT_EQ(Unframe(d, c.in), c.want);
    EXPECT_EQ(Unframe(d, Compressed(c.wire, good)), base::HexEncode(good)) << "the next packet";
  }
}

// A session bounds what a compressed packet may yield by the tunnel's MTU.
TEST(OvpnDataDecompress, TheTunnelsMTUBoundsTheOutput) {
  for (Wire w : {Wire::LZO, Wire::LZ4Swap, Wire::LZ4V2}) {
    SCOPED_TRACE(static_cast<int>(w));
    auto d = Make(TestSlots(1), -1, false, 0);
    d.SetFraming(w == Wire::LZO ? CompFraming::LZO : w == Wire::LZ4Swap ? CompFraming::Swap : CompFraming::V2);
    d.SetDecompressLimit(1500);
    EXPECT_EQ(Unframe(d, Compressed(w, Text(1500))), base::HexEncode(Text(1500)));
    EXPECT_EQ(Unframe(d, Compressed(w, Text(1501))), "error: " + ErrDecompress().Message());
  }
}

TEST(OvpnData, DebugTryFindsTheLayoutTheServerUsed) {
  auto slots = TestSlots(8);
  auto block = Block(slots);
  struct Case {
    std::string cipher;
    int64_t peer;
    std::string want;
  } cases[] = {
      {"AES-256-GCM", 0, "hits=[key1 iv1 ad0 nonce0 tag0]"},
      {"AES-256-GCM", -1, "hits=[key1 iv1 ad1 nonce0 tag0]"},
      {"AES-128-GCM", 0, "hits=[]"},
  };
  for (const auto& c : cases) {
    auto server = Make(Swapped(slots), c.peer, false, 0, c.cipher);
    EXPECT_EQ(DebugTry(block, Seal(server, Pattern(50))), c.want) << c.cipher << " " << c.peer;
  }
  EXPECT_EQ(DebugTry(block, Bytes{}), "hits=[] (packet too short to try)");
  EXPECT_EQ(DebugTry(block, Bytes(23, 0x48)), "hits=[] (packet too short to try)");
  EXPECT_EQ(DebugTry(block, Bytes(24, 0x48)), "hits=[]");
}

}  // namespace
