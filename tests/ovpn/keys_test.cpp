#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "base/text.h"
#include "ovpn/keys.h"

namespace {

using namespace ovpn;
using Bytes = std::vector<uint8_t>;

Bytes Counting(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(start + i * 13);
  return b;
}

Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// OpenSSL's own TLS PRF, an implementation apart from the one under test:
// "MD5-SHA1" gives the TLS 1.0 PRF, any other digest P_hash of it.
Bytes OpenSSLPrf(const char* digest, std::span<const uint8_t> secret, std::string_view label,
                 std::span<const uint8_t> seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(KeyPRF, MatchesOpenSSLTLS10PRF) {
  struct Case {
    size_t secret, seed, n;
  } cases[] = {{48, 64, 48}, {48, 80, 256}, {5, 13, 1}, {1, 32, 100}, {47, 64, 17}, {64, 0, 64}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.secret) + "/" + std::to_string(c.seed) + "/" + std::to_string(c.n));
    Bytes secret = Counting(c.secret, 1), seed = Counting(c.seed, 99);
    EXPECT_EQ(base::HexEncode(Prf10(secret, "OpenVPN master secret", seed, c.n)),
              base::HexEncode(OpenSSLPrf("MD5-SHA1", secret, "OpenVPN master secret", seed, c.n)));
  }
}

TEST(KeyPRF, PHashMatchesOpenSSL) {
  // With a single digest OpenSSL's TLS PRF is P_hash itself (TLS 1.2 form).
  for (auto [name, md] : {std::pair{"SHA256", EVP_sha256()}, std::pair{"SHA512", EVP_sha512()}}) {
    for (size_t n : {1, 32, 33, 200}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(n));
      Bytes secret = Counting(20, 7), seed = AsBytes("labelseed");
      EXPECT_EQ(base::HexEncode(PHash(md, secret, seed, n)), base::HexEncode(OpenSSLPrf(name, secret, "label", AsBytes("seed"), n)));
    }
  }
}

TEST(KeyPRF, SecretHalvesOverlapWhenOdd) {
  // A 5-byte secret: P_MD5 over bytes 0..2 XOR P_SHA1 over bytes 2..4.
  Bytes seed = AsBytes("seed");
  Bytes s = {1, 2, 3, 4, 5};
  auto a = PHash(EVP_md5(), std::span(s).first(3), AsBytes("xseed"), 16);
  auto b = PHash(EVP_sha1(), std::span(s).last(3), AsBytes("xseed"), 16);
  Bytes want(16);
  for (size_t i = 0; i < 16; i++) want[i] = a[i] ^ b[i];
  EXPECT_EQ(base::HexEncode(Prf10(s, "x", seed, 16)), base::HexEncode(want));
  // And for 48 bytes: 0..23 and 24..47, no overlap.
  Bytes s48 = Counting(48, 5);
  auto m = PHash(EVP_md5(), std::span(s48).first(24), AsBytes("lseed"), 40);
  auto h = PHash(EVP_sha1(), std::span(s48).subspan(24), AsBytes("lseed"), 40);
  for (size_t i = 0; i < 40; i++) m[i] ^= h[i];
  EXPECT_EQ(base::HexEncode(Prf10(s48, "l", seed, 40)), base::HexEncode(m));
}

KeySource Source(uint8_t a, uint8_t b, uint8_t c) {
  KeySource k;
  k.preMaster.fill(a);
  k.random1.fill(b);
  k.random2.fill(c);
  return k;
}

TEST(KeyDerivation, BlockFromTwoPRFRounds) {
  KeySource client = Source(0x11, 0x22, 0x33);
  KeySource server = Source(0, 0x44, 0x55);
  const std::array<uint8_t, 8> cs = {1, 2, 3, 4, 5, 6, 7, 8}, ss = {9, 10, 11, 12, 13, 14, 15, 16};
  DataKeys k = DeriveDataKeys(client, server, cs, ss);

  Bytes seed1(client.random1.begin(), client.random1.end());
  seed1.insert(seed1.end(), server.random1.begin(), server.random1.end());
  Bytes master = OpenSSLPrf("MD5-SHA1", client.preMaster, "OpenVPN master secret", seed1, 48);
  Bytes seed2(client.random2.begin(), client.random2.end());
  seed2.insert(seed2.end(), server.random2.begin(), server.random2.end());
  seed2.insert(seed2.end(), cs.begin(), cs.end());
  seed2.insert(seed2.end(), ss.begin(), ss.end());
  Bytes block = OpenSSLPrf("MD5-SHA1", master, "OpenVPN key expansion", seed2, 256);

  EXPECT_EQ(base::HexEncode(k.block), base::HexEncode(block));
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(base::HexEncode(k.slots[i]), base::HexEncode(std::span(block).subspan(64 * i, 64))) << i;
  // The server's pre-master field plays no part; swapping session ids does.
  server.preMaster.fill(0xee);
  EXPECT_EQ(base::HexEncode(DeriveDataKeys(client, server, cs, ss).block), base::HexEncode(block));
  EXPECT_NE(base::HexEncode(DeriveDataKeys(client, server, ss, cs).block), base::HexEncode(block));
}

TEST(KeyMessage, OptionsString) {
  struct Case {
    const char* name;
    bool lzo, TlsAuth;
    const char* cipher;
    const char* want;
  } cases[] = {
      {"tls-auth, no lzo", false, true, "AES-256-GCM",
       "V4,dev-type tun,link-mtu 1570,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth SHA1,keysize 256,tls-auth,"
       "key-method 2,tls-client"},
      {"lzo, no tls-auth", true, false, "AES-256-GCM",
       "V4,dev-type tun,link-mtu 1570,tun-mtu 1500,proto UDPv4,comp-lzo,cipher AES-256-GCM,auth SHA1,keysize 256,"
       "key-method 2,tls-client"},
      {"AES-128 keeps keysize 256", false, false, "AES-128-GCM",
       "V4,dev-type tun,link-mtu 1570,tun-mtu 1500,proto UDPv4,cipher AES-128-GCM,auth SHA1,keysize 256,"
       "key-method 2,tls-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.CompLZO = c.lzo;
    cfg.Cipher = c.cipher;
    if (c.TlsAuth) cfg.TLSAuth = StaticKey{};
    EXPECT_EQ(OptionsString(cfg), c.want);
  }
  Config cfg;
  cfg.TLSAuth = StaticKey{};
  EXPECT_EQ(OptionsString(cfg).size(), 128u);
}

TEST(KeyMessage, PeerInfo) {
  EXPECT_EQ(PeerInfo(),
            "IV_VER=2.5.9\nIV_PLAT=win\nIV_PROTO=14\nIV_NCP=2\nIV_CIPHERS=AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\nIV_LZO=1\n"
            "IV_LZ4=1\nIV_LZ4v2=1\nIV_COMP_STUB=1\nIV_COMP_STUBv2=1\nIV_TCPNL=1\n");
  EXPECT_EQ(PeerInfo().size(), 171u);
}

TEST(KeyMessage, ClientLayout) {
  KeySource ks = Source(0xa0, 0xb0, 0xc0);
  struct Case {
    std::string opts, user, pass, info;
  } cases[] = {{"V4,x", "alice", "secret", "IV_VER=1\n"}, {"V4", "", "", PeerInfo()}, {"", "", "", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts + "/" + c.user);
    auto m = ClientKeyMessage(ks, c.opts, c.user, c.pass, c.info);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    ASSERT_EQ(m->size(), 129 + c.opts.size() + c.user.size() + c.pass.size() + c.info.size());
    Bytes want = {0, 0, 0, 0, 2};
    want.insert(want.end(), ks.preMaster.begin(), ks.preMaster.end());
    want.insert(want.end(), ks.random1.begin(), ks.random1.end());
    want.insert(want.end(), ks.random2.begin(), ks.random2.end());
    for (const std::string* s : {&c.opts, &c.user, &c.pass, &c.info}) {
      want.push_back(static_cast<uint8_t>((s->size() + 1) >> 8));
      want.push_back(static_cast<uint8_t>(s->size() + 1));
      want.insert(want.end(), s->begin(), s->end());
      want.push_back(0);
    }
    EXPECT_EQ(base::HexEncode(*m), base::HexEncode(want));
  }
  // An empty user name and password are each a length of 1 and a zero byte.
  auto m = *ClientKeyMessage(ks, "V4", "", "", "I\n");
  EXPECT_EQ(base::HexEncode(std::span(m).subspan(119 + 3, 6)), "000100000100");
}

TEST(KeyMessage, OverLongTextsAreRefused) {
  KeySource ks;
  const std::string fits(65534, 'x'), tooLong(65535, 's');
  auto ok = ClientKeyMessage(ks, fits, fits, fits, fits);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[117], 0xff);
  EXPECT_EQ((*ok)[118], 0xff);
  struct Case {
    int which;
    const char* err;
  } cases[] = {{0, "the options string is too long for the key message (at most 65534 bytes)"},
               {1, "the user name is too long for the key message (at most 65534 bytes)"},
               {2, "the password is too long for the key message (at most 65534 bytes)"},
               {3, "the peer information is too long for the key message (at most 65534 bytes)"}};
  for (auto c : cases) {
    std::string_view t[4] = {"o", "u", "p", "i"};
    t[c.which] = tooLong;
    auto r = ClientKeyMessage(ks, t[0], t[1], t[2], t[3]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(r.error().Message().find("sss"), std::string::npos);
  }
}

TEST(KeyMessage, ClientKeySourceIsRandom) {
  auto a = KeySource::Create(), b = KeySource::Create();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(base::HexEncode(a->preMaster), base::HexEncode(b->preMaster));
  EXPECT_NE(base::HexEncode(a->random1), base::HexEncode(a->random2));
}

Bytes ServerMessage(const std::string& opts, uint8_t method = 2) {
  Bytes m = {0, 0, 0, 0, method};
  Bytes r1 = Counting(32, 1), r2 = Counting(32, 2);
  m.insert(m.end(), r1.begin(), r1.end());
  m.insert(m.end(), r2.begin(), r2.end());
  m.push_back(static_cast<uint8_t>(opts.size() >> 8));
  m.push_back(static_cast<uint8_t>(opts.size()));
  m.insert(m.end(), opts.begin(), opts.end());
  return m;
}

TEST(KeyMessage, ParseServer) {
  const std::string opts("V4,dev-type tun,cipher AES-256-GCM\0", 35);
  Bytes full = ServerMessage(opts);
  // The rest of the stream stays: empty user name, password and peer info.
  Bytes stream = full;
  stream.insert(stream.end(), {0, 1, 0, 0, 1, 0, 0, 1, 0, 'P'});
  auto r = ParseServerKeyMessage(stream);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->source.has_value());
  EXPECT_EQ(r->consumed, full.size());
  EXPECT_EQ(r->options, "V4,dev-type tun,cipher AES-256-GCM");
  EXPECT_EQ(base::HexEncode(r->source->random1), base::HexEncode(Counting(32, 1)));
  EXPECT_EQ(base::HexEncode(r->source->random2), base::HexEncode(Counting(32, 2)));
  EXPECT_EQ(base::HexEncode(r->source->preMaster), std::string(96, '0'));

  // Every proper prefix is incomplete, not an error.
  for (size_t n = 0; n < full.size(); n++) {
    auto p = ParseServerKeyMessage(std::span(full).first(n));
    ASSERT_TRUE(p.ok()) << n;
    EXPECT_FALSE(p->source.has_value()) << n;
    EXPECT_EQ(p->consumed, 0u) << n;
  }
}

TEST(KeyMessage, ParseServerEdgeCases) {
  Bytes bad = ServerMessage("");
  bad[0] = 1;
  const char* kErr = "unexpected key method message from server";
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
    std::string options;
    size_t consumed;
  } cases[] = {
      {"70 bytes with a wrong first byte", Bytes(bad.begin(), bad.begin() + 70), nullptr, "", 0},
      {"71 bytes with a wrong first byte", bad, kErr, "", 0},
      {"key method 1", ServerMessage("", 1), kErr, "", 0},
      {"empty options", ServerMessage(""), nullptr, "", 71},
      {"trailing zeros", ServerMessage(std::string("ab\0c\0\0\0", 7)), nullptr, std::string("ab\0c", 4), 78},
      {"only zeros", ServerMessage(std::string("\0\0", 2)), nullptr, "", 73},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseServerKeyMessage(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->consumed, c.consumed);
    EXPECT_EQ(r->source.has_value(), c.consumed > 0);
    EXPECT_EQ(r->options, c.options);
  }
}

}  // namespace
