#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fmt/format.h>

#include "base/text.h"
#include "ovpn/config.h"

namespace {

using namespace ovpn;

const std::string kBlocks =
    "<ca>\n-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n</ca>\n"
    "<cert>\nCERT\n</cert>\n"
    "<key>\nKEY\n</key>\n";

std::string Hex(size_t bytes) {
  std::string out;
  for (size_t i = 0; i < bytes; i++) out += fmt::format("{:02x}", i & 0xFF);
  return out;
}

// A static key block as the tools write it: 16 lines of 32 hex digits.
std::string StaticKeyBlock(const std::string& hex) {
  std::string out = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < hex.size(); i += 32) out += hex.substr(i, 32) + "\n";
  return out + "-----END OpenVPN Static key V1-----\n";
}

Config MustParse(const std::string& profile) {
  auto r = ParseOVPN(profile);
  EXPECT_TRUE(r.ok()) << r.error().Message() << "\n" << profile;
  return r.ok() ? *r : Config{};
}

TEST(ParseOVPN, MinimalProfileTakesTheDefaults) {
  auto c = MustParse("client\ndev tun\nremote vpn.example.com 443\nproto udp\n" + kBlocks);
  ASSERT_EQ(c.Remotes.size(), 1u);
  EXPECT_EQ(c.Remotes[0].Text(), "vpn.example.com:443 (udp)");
  EXPECT_EQ(c.CA, "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(c.Cert, "CERT\n");
  EXPECT_EQ(c.Key, "KEY\n");
  EXPECT_FALSE(c.TLSAuth.has_value());
  EXPECT_EQ(c.KeyDir, -1);
  EXPECT_EQ(c.Cipher, "AES-256-GCM");
  EXPECT_EQ(c.Auth, "SHA1");
  EXPECT_EQ(c.Fragment, 0);
  EXPECT_EQ(c.MSSFix, 0);
  EXPECT_FALSE(c.CompLZO);
  EXPECT_EQ(c.VerifyNamePrefix, "");
  EXPECT_EQ(c.Verify, VerifyType::None);
  EXPECT_FALSE(c.RemoteCertTLSServer);
  EXPECT_EQ(c.Username, "");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(MustParse("remote 10.0.0.1\n" + kBlocks).Remotes.at(0).Port, 1194);
  EXPECT_EQ(c.DataCiphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"}));
  EXPECT_FALSE(c.SecLevel.has_value());
  EXPECT_TRUE(c.DNS.empty());
}

TEST(ParseOVPN, Directives) {
  struct Case {
    std::string lines;
    std::function<void(const Config&)> check;
  };
  std::vector<Case> cases = {
      {"remote a\ncipher aes-128-gcm\nauth sha256\n",
       [](auto& c) { EXPECT_EQ(c.Cipher, "AES-128-GCM"); EXPECT_EQ(c.Auth, "SHA256"); }},
      {"remote a\ncipher\nauth\n", [](auto& c) { EXPECT_EQ(c.Cipher, "AES-256-GCM"); EXPECT_EQ(c.Auth, "SHA1"); }},
      {"remote a\ncomp-lzo no\n", [](auto& c) { EXPECT_TRUE(c.CompLZO); }},
      {"remote a\ncomp-lzo\n", [](auto& c) { EXPECT_TRUE(c.CompLZO); }},
      // compress sets the framing from the start, whatever the algorithm.
      {"remote a\ncompress\n", [](auto& c) { EXPECT_EQ(c.Compress, CompFraming::Swap); }},
      {"remote a\ncompress stub\n", [](auto& c) { EXPECT_EQ(c.Compress, CompFraming::Swap); }},
      {"remote a\ncompress lz4\n", [](auto& c) { EXPECT_EQ(c.Compress, CompFraming::Swap); }},
      {"remote a\ncompress stub-v2\n", [](auto& c) { EXPECT_EQ(c.Compress, CompFraming::V2); }},
      {"remote a\ncompress lz4-v2\n", [](auto& c) { EXPECT_EQ(c.Compress, CompFraming::V2); }},
      {"remote a\ncompress lzo\n", [](auto& c) { EXPECT_EQ(c.Compress, CompFraming::LZO); }},
      {"remote a\n", [](auto& c) { EXPECT_FALSE(c.Compress.has_value()); }},
      {"remote a\nkey-direction x\n", [](auto& c) { EXPECT_EQ(c.KeyDir, 0); }},
      {"remote a\nkey-direction 1\n", [](auto& c) { EXPECT_EQ(c.KeyDir, 1); }},
      {"remote a\nkey-direction 7\n", [](auto& c) { EXPECT_EQ(c.KeyDir, 7); }},
      // A direction on the tls-auth line counts unless key-direction says.
      {"remote a\ntls-auth [inline] 1\n<tls-auth>\n" + StaticKeyBlock(Hex(256)) + "</tls-auth>\n",
       [](auto& c) { EXPECT_EQ(c.KeyDir, 1); }},
      {"remote a\nkey-direction 0\ntls-auth ta.key 1\n<tls-auth>\n" + StaticKeyBlock(Hex(256)) + "</tls-auth>\n",
       [](auto& c) { EXPECT_EQ(c.KeyDir, 0); }},
      {"remote a\n<tls-auth>\n" + StaticKeyBlock(Hex(256)) + "</tls-auth>\ntls-auth [inline]\n",
       [](auto& c) { EXPECT_EQ(c.KeyDir, -1); }},
      {"remote a\nfragment 1300\nmssfix 1200\n",
       [](auto& c) { EXPECT_EQ(c.Fragment, 1300); EXPECT_EQ(c.MSSFix, 1200); }},
      {"remote a\nfragment 72\n", [](auto& c) { EXPECT_EQ(c.Fragment, 72); }},
      // Renegotiation: "max [min]", counts, and the two windows.
      {"remote a\n", [](auto& c) {
         EXPECT_EQ(c.RenegSec, 3600); EXPECT_EQ(c.RenegSecMin, 3600); EXPECT_EQ(c.HandWindow, 60); EXPECT_EQ(c.TranWindow, 60);
       }},
      {"remote a\nreneg-sec 600 300\nreneg-bytes 1000000\nreneg-pkts 5000\nhand-window 20\ntran-window 3600\n",
       [](auto& c) {
         EXPECT_EQ(c.RenegSec, 600); EXPECT_EQ(c.RenegSecMin, 300); EXPECT_EQ(c.RenegBytes, 1000000);
         EXPECT_EQ(c.RenegPackets, 5000); EXPECT_EQ(c.HandWindow, 20); EXPECT_EQ(c.TranWindow, 3600);
       }},
      {"remote a\nreneg-sec 0\n", [](auto& c) { EXPECT_EQ(c.RenegSec, 0); EXPECT_EQ(c.RenegSecMin, 0); }},
      {"remote a\nfragment -3\n", [](auto& c) { EXPECT_EQ(c.Fragment, -3); }},
      {"remote a\nfragment 13q\nmssfix -5\n", [](auto& c) { EXPECT_EQ(c.Fragment, 0); EXPECT_EQ(c.MSSFix, -5); }},
      // Names are matched exactly; comments and unknown directives are skipped.
      {"remote a\nCipher aes-128-cbc\n# cipher x\n; cipher y\nredirect-gateway def1\n</ca>\n",
       [](auto& c) { EXPECT_EQ(c.Cipher, "AES-256-GCM"); }},
      // Directives inside a block are not read.
      {"<extra>\ncipher aes-128-gcm\n</extra>\nremote a\n", [](auto& c) { EXPECT_EQ(c.Cipher, "AES-256-GCM"); }},
      // TLS limits, within bounds.
      {"remote a\ntls-cipher DEFAULT:@SECLEVEL=1\n",
       [](auto& c) { EXPECT_EQ(c.SecLevel, 1); EXPECT_EQ(c.TLSCipher, "DEFAULT:@SECLEVEL=1"); }},
      {"remote a\ntls-cert-profile legacy\n", [](auto& c) { EXPECT_EQ(c.SecLevel, 1); }},
      {"remote a\ntls-groups X25519:secp384r1\n", [](auto& c) { EXPECT_EQ(c.TLSGroups, "X25519:secp384r1"); }},
      {"remote a\necdh-curve secp384r1\n", [](auto& c) { EXPECT_EQ(c.TLSGroups, "secp384r1"); }},
      {"remote a\ntls-cert-profile preferred\n", [](auto& c) { EXPECT_EQ(c.SecLevel, 2); }},
      {"remote a\ntls-version-min 1.0\n", [](auto& c) { EXPECT_EQ(c.TLSVersionMin, 12); }},
      {"remote a\ntls-version-min 1.3 or-highest\ntls-version-max 1.3\n",
       [](auto& c) { EXPECT_EQ(c.TLSVersionMin, 13); EXPECT_EQ(c.TLSVersionMax, 13); }},
      // CBC ciphers when the profile names them, after every AEAD one.
      {"remote a\ndata-ciphers AES-256-CBC:AES-256-GCM:CHACHA20-POLY1305:?aes-128-gcm:BF-CBC\n",
       [](auto& c) {
         EXPECT_EQ(c.DataCiphers, (std::vector<std::string>{"AES-256-GCM", "CHACHA20-POLY1305", "AES-128-GCM",
                                                            "AES-256-CBC"}));
       }},
      {"remote a\ncipher AES-128-CBC\nauth SHA512\n",
       [](auto& c) {
         EXPECT_EQ(c.DataCiphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305",
                                                            "AES-128-CBC"}));
         EXPECT_EQ(c.Auth, "SHA512");
       }},
      {"remote a\nncp-ciphers AES-128-GCM\n",
       [](auto& c) { EXPECT_EQ(c.DataCiphers, std::vector<std::string>{"AES-128-GCM"}); }},
      // IPv4 servers only: the tunnel carries no other.
      {"remote a\ndhcp-option DNS 10.8.0.1\ndhcp-option DNS6 fd00::1\ndhcp-option DNS x\ndhcp-option DOMAIN lan\n"
       "dns server 1 address 10.8.0.2 [fd00::2]:53 10.8.0.3:5353\n",
       [](auto& c) { EXPECT_EQ(c.DNS, (std::vector<std::string>{"10.8.0.1", "10.8.0.2", "10.8.0.3"})); }},
      {"remote a\npull-filter ignore \"dhcp-option DNS\"\npull-filter reject ifconfig-ipv6\nroute-nopull\n",
       [](auto& c) {
         ASSERT_EQ(c.PullFilters.size(), 2u);
         EXPECT_EQ(c.PullFilters[0].text, "dhcp-option DNS");
         EXPECT_EQ(c.PullFilters[1].action, PullFilter::Action::Reject);
         EXPECT_TRUE(c.RouteNoPull);
       }},
      // An AEAD cipher line is offered too; a fallback is kept for a server
      // that negotiates nothing.
      {"remote a\ndata-ciphers AES-256-GCM\ncipher AES-128-GCM\ndata-ciphers-fallback AES-256-CBC\n",
       [](auto& c) {
         EXPECT_EQ(c.DataCiphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM", "AES-256-CBC"}));
         EXPECT_EQ(c.CipherFallback, "AES-256-CBC");
       }},
      {"remote a\ntls-version-min 1.4 or-highest\n", [](auto& c) { EXPECT_EQ(c.TLSVersionMin, 13); }},
      // Inline credentials: a login.
      {"remote a\n<auth-user-pass>\nalice\ns3cret\n</auth-user-pass>\n",
       [](auto& c) {
         EXPECT_TRUE(c.AuthUserPass);
         EXPECT_EQ(c.InlineUsername, "alice");
         EXPECT_EQ(c.InlinePassword, "s3cret");
       }},
      {"remote a\n<extra-certs>\nMID\n</extra-certs>\n", [](auto& c) { EXPECT_EQ(c.Cert, "CERT\nMID\n"); }},
      // Lines for a system tunnel only, as routers and installers write them.
      {"remote a\ndev tun0\nredirect-gateway def1 bypass-dhcp\npersist-key\npersist-tun\nblock-outside-dns\n"
       "pull-filter ignore \"route-ipv6\"\nscript-security 2\nsndbuf 0\nrcvbuf 0\nresolv-retry infinite\nnobind\n"
       "mute-replay-warnings\nverb 3\nauth-nocache\nreneg-sec 0\nroute-method exe\nfloat\nsetenv opt block-outside-dns\n",
       [](auto& c) { EXPECT_EQ(c.Remotes.size(), 1u); }},
      // "remote-cert-tls server" asks for a certificate meant for servers.
      {"remote a\nremote-cert-tls server\n", [](auto& c) { EXPECT_TRUE(c.RemoteCertTLSServer); }},
      {"remote a\nremote-cert-tls\n", [](auto& c) { EXPECT_FALSE(c.RemoteCertTLSServer); }},
      // Older profiles say the same with "ns-cert-type server".
      {"remote a\nns-cert-type server\n", [](auto& c) { EXPECT_TRUE(c.NSCertTypeServer); EXPECT_FALSE(c.RemoteCertTLSServer); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.lines);
    tc.check(MustParse(tc.lines + kBlocks));
  }
}

TEST(ParseOVPN, VerifyX509NameTypes) {
  struct Case {
    std::string line;
    VerifyType type;
    std::string name, prefix;
  };
  std::vector<Case> cases = {
      {"verify-x509-name server-01 name-prefix", VerifyType::NamePrefix, "server-01", "server-01"},
      {"verify-x509-name server 01 name-prefix", VerifyType::NamePrefix, "server 01", "server 01"},
      {"verify-x509-name server-01 name", VerifyType::Name, "server-01", ""},
      {"verify-x509-name 'C=US, O=Org, CN=server-01' subject", VerifyType::Subject, "C=US, O=Org, CN=server-01", ""},
      // Without a type the whole subject is compared, as OpenVPN does.
      {"verify-x509-name \"C=US, O=Org, CN=server-01\"", VerifyType::Subject, "C=US, O=Org, CN=server-01", ""},
      {"verify-x509-name CN=server-01", VerifyType::Subject, "CN=server-01", ""},
      {"verify-x509-name \"a \\\"b\\\" c\" name", VerifyType::Name, "a \"b\" c", ""},
      {"verify-x509-name server\\ 01 name", VerifyType::Name, "server 01", ""},
      {"verify-x509-name", VerifyType::None, "", ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    auto c = MustParse("remote a\n" + tc.line + "\n" + kBlocks);
    EXPECT_EQ(c.Verify, tc.type);
    EXPECT_EQ(c.VerifyName, tc.name);
    EXPECT_EQ(c.VerifyNamePrefix, tc.prefix);
  }
  // The last line wins, and a later type clears an earlier prefix.
  auto c = MustParse("remote a\nverify-x509-name s- name-prefix\nverify-x509-name s-1 name\n" + kBlocks);
  EXPECT_EQ(c.Verify, VerifyType::Name);
  EXPECT_EQ(c.VerifyNamePrefix, "");
}

std::string Lowercase(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A fingerprint of 32 equal bytes, as "AB:AB:...".
std::string Fp(int byte) {
  std::string s;
  for (int i = 0; i < 32; i++) s += fmt::format("{}{:02X}", i ? ":" : "", byte);
  return s;
}

// A tls-crypt-v2 client key block: Kc (256 bytes) and a WKc of `wrapped`
// bytes whose last two say `says`.
std::string V2Key(size_t wrapped, size_t says) {
  std::vector<uint8_t> raw(256 + wrapped);
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i * 3);
  raw[raw.size() - 2] = static_cast<uint8_t>(says >> 8), raw.back() = static_cast<uint8_t>(says);
  std::string b64(4 * ((raw.size() + 2) / 3) + 1, '\0');
  b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), raw.data(), int(raw.size()))));
  std::string out = "<tls-crypt-v2>\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END OpenVPN tls-crypt-v2 client key-----\n</tls-crypt-v2>\n";
}

TEST(ParseOVPN, TlsCryptV2ClientKey) {
  auto c = ParseOVPN("remote a\n" + V2Key(300, 300) + kBlocks);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE(c->TLSCryptV2.has_value());
  EXPECT_EQ(c->TLSCryptV2->key[1], 3);
  EXPECT_EQ(c->TLSCryptV2->wrapped.size(), 300u);
  EXPECT_EQ(c->TLSCryptV2->wrapped[0], uint8_t(256 * 3));
  struct Case {
    std::string profile, err;
  } cases[] = {
      {V2Key(300, 299), "tls-crypt-v2: the wrapped key says 299 bytes and has 300"},
      {V2Key(200, 200), "tls-crypt-v2: client key is 456 bytes, want at least 546"},
      {V2Key(1025, 1025), "tls-crypt-v2: the wrapped key is 1025 bytes, at most 1024"},
      {"<tls-crypt-v2>\n</tls-crypt-v2>\n", "tls-crypt-v2: no \"OpenVPN tls-crypt-v2 client key\" block"},
      {"<tls-crypt-v2>\n" + StaticKeyBlock(Hex(256)) + "</tls-crypt-v2>\n",
       "tls-crypt-v2: no \"OpenVPN tls-crypt-v2 client key\" block"},
      {"tls-crypt-v2 client.key\n", "tls-crypt-v2 must be inline: the profile names the file \"client.key\""},
      {V2Key(300, 300) + "<tls-crypt>\n" + StaticKeyBlock(Hex(256)) + "</tls-crypt>\n",
       "the profile has <tls-crypt-v2> beside <tls-auth> or <tls-crypt>"},
  };
  for (const auto& tc : cases) {
    auto r = ParseOVPN("remote a\n" + tc.profile + kBlocks);
    ASSERT_FALSE(r.ok()) << tc.err;
    EXPECT_EQ(r.error().Message(), tc.err);
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::Config);
  }
}

TEST(ParseOVPN, PeerFingerprints) {
  // A line, and a block of one a line (comments and blank lines between),
  // in place of <ca>; hex of either case.
  auto c = ParseOVPN("remote a\nauth-user-pass\npeer-fingerprint " + Fp(0x0F) +
                     "\n<peer-fingerprint>\n# the new server\n" + Fp(0xAB) + "\n\n  " +
                     Lowercase(Fp(0xCD)) + "\n</peer-fingerprint>\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ(c->PeerFingerprints.size(), 3u);
  EXPECT_EQ(c->PeerFingerprints[0][31], 0x0F);
  EXPECT_EQ(c->PeerFingerprints[1][0], 0xAB);
  EXPECT_EQ(c->PeerFingerprints[2][17], 0xCD);
  EXPECT_TRUE(c->CA.empty());
}

TEST(ParseOVPN, Errors) {
  const std::string tooShort = "<tls-auth>\n" + StaticKeyBlock(Hex(255)) + "</tls-auth>\n";
  struct Case {
    std::string profile, err;
  };
  std::vector<Case> cases = {
      // A server's side of a protocol, in the form written.
      {"proto tcp-server\n" + kBlocks,
       "unsupported proto tcp-server (a client speaks udp, udp4, tcp, tcp4, tcp6 or tcp-client)"},
      {"remote a.example 443 SCTP\n" + kBlocks,
       "unsupported proto SCTP (a client speaks udp, udp4, tcp, tcp4, tcp6 or tcp-client)"},
      {"remote a\n" + tooShort, "tls-auth: static key is 255 bytes, want 256"},
      {tooShort, "tls-auth: static key is 255 bytes, want 256"},
      {"remote a\n<tls-auth>\n" + Hex(256) + "\n</tls-auth>\n" + kBlocks, "tls-auth: static key is 0 bytes, want 256"},
      {"remote a\n<tls-auth>\n-----BEGIN k-----\n" + Hex(127) + "zz" + Hex(128) + "\n-----END k-----\n</tls-auth>\n" +
           kBlocks,
       "tls-auth: invalid hex digit \"z\""},
      {"remote a\n<tls-auth>\n-----BEGIN k-----\nabc\n-----END k-----\n</tls-auth>\n" + kBlocks,
       "tls-auth: odd length hex string"},
      {"remote a\n<ca>\nx\n</ca>\n<cert>\nx\n</cert>\n", "the profile has a <cert> but no <key>"},
      {"remote a\nauth-user-pass\n<ca>\nx\n</ca>\n<key>\nx\n</key>\n", "the profile has a <key> but no <cert>"},
      {"remote a\n<ca>\n</ca>\n<cert>\nx\n</cert>\n<key>\nx\n</key>\n", "the profile needs an inline <ca> or a peer-fingerprint"},
      {"remote a\nauth-user-pass\n", "the profile needs an inline <ca> or a peer-fingerprint"},
      // A pin the profile meant never vanishes.
      {"remote a\nauth-user-pass\npeer-fingerprint\n",
       "peer-fingerprint: the profile's <peer-fingerprint> block is missing or holds no fingerprint"},
      {"remote a\nauth-user-pass\n<peer-fingerprint>\n# none yet\n</peer-fingerprint>\n" + kBlocks,
       "peer-fingerprint: the profile's <peer-fingerprint> block is missing or holds no fingerprint"},
      // A CBC packet's HMAC, IV and padding must fit a fragment too.
      {"remote a\ncipher AES-256-CBC\nauth SHA512\nfragment 151\n" + kBlocks,
       "fragment 151 is too small for the CBC ciphers with auth SHA512 (at least 152)"},
      {"remote a\nauth-user-pass\npeer-fingerprint AB:CD\n",
       "peer-fingerprint \"AB:CD\": not a SHA-256 fingerprint (32 hex bytes separated by colons)"},
      {"remote a\nauth-user-pass\n<peer-fingerprint>\n" + Fp(0xAB) + ":00\n</peer-fingerprint>\n",
       "peer-fingerprint \"" + Fp(0xAB) + ":00\": not a SHA-256 fingerprint (32 hex bytes separated by colons)"},
      {"remote a\n<ca>\nx\n</ca>\n",
       "the profile has no client certificate (<cert> and <key>) and no auth-user-pass login"},
      // An unclosed block would swallow the rest of the profile unread.
      {"remote a\n<ca>\nx\n<cert>\nx\n</cert>\n<key>\nx\n</key>\n", "the profile's <ca> block is not closed"},
      {"<ca>\nx\n</ca>\n<connection>\nremote b\n</connectoin>\nremote-cert-tls server\nauth-user-pass\n",
       "the profile's <connection> block is not closed"},
      {"<ca>\nx\nremote a\n", "the profile's <ca> block is not closed"},
      // Tags on one line open a block named "ca>x</ca" that never closes.
      {"remote a\n<ca>x</ca>\n<cert>\nx\n</cert>\n<key>\nx\n</key>\n", "the profile's <ca>x</ca> block is not closed"},
      // Files cannot be read here: their blocks must come inline.
      {"remote a\nca ca.crt\nauth-user-pass\n", "ca must be inline: the profile names the file \"ca.crt\""},
      {"remote a\ncert client.crt\nkey client.key\n<ca>\nx\n</ca>\n",
       "cert must be inline: the profile names the file \"client.crt\""},
      {"remote a\ntls-auth ta.key 1\n" + kBlocks, "tls-auth must be inline: the profile names the file \"ta.key\""},
      {"remote a\ntls-auth [inline] 2\n" + kBlocks, "tls-auth direction \"2\" is not 0 or 1"},
      // Lines that change the tunnel's security and cannot be honoured yet.
      {"remote a\ncompress zstd\n" + kBlocks, "compress \"zstd\" is not supported"},
      {"remote a\ntls-crypt [inline]\n" + kBlocks, "the profile has no <tls-crypt> block for its tls-crypt line"},
      {"remote a\ntls-crypt tc.key\n" + kBlocks, "tls-crypt must be inline: the profile names the file \"tc.key\""},
      {"remote a\n<tls-crypt>\nx\n</tls-crypt>\n" + kBlocks, "tls-crypt: static key is 0 bytes, want 256"},
      {"remote a\n<tls-crypt>\n" + StaticKeyBlock(Hex(256)) + "</tls-crypt>\n<tls-auth>\n" + StaticKeyBlock(Hex(256)) +
           "</tls-auth>\n" + kBlocks,
       "the profile has both <tls-auth> and <tls-crypt>"},
      // Checks the client cannot do are refused, not skipped.
      {"remote a\nverify-x509-name server-01 dns\n" + kBlocks,
       "verify-x509-name type \"dns\" is not supported (subject, name or name-prefix)"},
      {"remote a\nverify-x509-name 'server-01 name\n" + kBlocks, "verify-x509-name: a quote is not closed"},
      {"remote a\nremote-cert-tls client\n" + kBlocks, "remote-cert-tls client is not supported (only server)"},
      {"remote a\nns-cert-type client\n" + kBlocks, "ns-cert-type client is not supported (only server)"},
      {"remote a\nremote-cert-eku \"TLS Web Server Authentication\"\n" + kBlocks,
       "remote-cert-eku is not supported (use remote-cert-tls server)"},
      {"remote a\nremote-cert-ku a0 88\n" + kBlocks, "remote-cert-ku is not supported (use remote-cert-tls server)"},
      // Lines whose tunnel this client cannot build, refused by name.
      {"remote a\nsecret static.key\n" + kBlocks,
       "secret is not supported: static-key mode has no TLS; only TLS profiles work"},
      {"remote a\npkcs12 client.p12\n" + kBlocks,
       "pkcs12 is not supported: give the certificate and key as <ca>, <cert> and <key>"},
      {"remote a\n<pkcs12>\nMIIx\n</pkcs12>\n" + kBlocks,
       "pkcs12 is not supported: give the certificate and key as <ca>, <cert> and <key>"},
      {"remote a\ncryptoapicert \"SUBJ:me\"\n" + kBlocks,
       "cryptoapicert is not supported: the key must be in the profile"},
      {"remote a\ndev tap\n" + kBlocks, "dev tap is not supported: only tun (IP packets), not Ethernet frames"},
      {"remote a\ndev-type tap\n" + kBlocks, "dev-type tap is not supported: only tun (IP packets), not Ethernet frames"},
      {"remote a\nhttp-proxy 10.0.0.1 8080\n" + kBlocks,
       "http-proxy is not supported: the client reaches the server directly"},
      {"remote a\nstatic-challenge \"Enter OTP\" 1\n" + kBlocks,
       "static-challenge is not supported: a one-time code at login cannot be asked for"},
      {"remote a\ntls-remote server-01\n" + kBlocks, "tls-remote is not supported: use verify-x509-name"},
      {"remote a\nkey-method 1\n" + kBlocks, "key-method 1 is not supported (only 2)"},
      {"remote a\n<connection>\nremote b\nfragment 1300\n</connection>\n" + kBlocks,
       "fragment inside <connection> is not supported"},
      {"remote a\nextra-certs chain.pem\n" + kBlocks,
       "extra-certs must be inline: the profile names the file \"chain.pem\""},
      // TLS limits below the floor.
      {"remote a\ntls-cipher DEFAULT:@SECLEVEL=0\n" + kBlocks,
       "tls-cipher DEFAULT:@SECLEVEL=0: security level 0 is not supported (the lowest is 1)"},
      {"remote a\ntls-cert-profile insecure\n" + kBlocks,
       "tls-cert-profile insecure is not supported (legacy or preferred)"},
      {"remote a\ntls-cert-profile suiteb\n" + kBlocks, "tls-cert-profile suiteb is not supported (legacy or preferred)"},
      {"remote a\ntls-version-min 1.3\ntls-version-max 1.2\n" + kBlocks,
       "tls-version-min 1.3 is above tls-version-max 1.2"},
      // Servers and ports the user did not write are never dialled.
      {"remote \"\"\n" + kBlocks, "remote: the host name is empty"},
      {"remote a 4x4\n" + kBlocks, "remote a: \"4x4\" is not a port (1 to 65535)"},
      {"remote a 0\n" + kBlocks, "remote a: \"0\" is not a port (1 to 65535)"},
      {"remote a\nport x\n" + kBlocks, "port: \"x\" is not a port (1 to 65535)"},
      {"remote a\nrport 65536\n" + kBlocks, "rport: \"65536\" is not a port (1 to 65535)"},
      {"remote a\nserver-poll-timeout 10000000000\n" + kBlocks,
       "server-poll-timeout \"10000000000\" is out of range (1 to 86400 seconds)"},
      {"remote a\nconnect-timeout 0\n" + kBlocks, "connect-timeout \"0\" is out of range (1 to 86400 seconds)"},
      {"remote a\nreneg-sec -1\n" + kBlocks, "reneg-sec \"-1\" is out of range (0 to 31536000)"},
      {"remote a\nreneg-sec 60 90\n" + kBlocks, "reneg-sec \"90\" is out of range (0 to 60)"},
      {"remote a\nreneg-bytes lots\n" + kBlocks, "reneg-bytes \"lots\" is out of range (0 to 9223372036854775807)"},
      {"remote a\nhand-window 0\n" + kBlocks, "hand-window \"0\" is out of range (1 to 86400)"},
      // A CBC cipher's HMAC must be one this client computes.
      {"remote a\ncipher AES-256-CBC\nauth SHA384\n" + kBlocks, "auth SHA384: the CBC ciphers take SHA1, SHA256, SHA512"},
      {"remote a\ndata-ciphers AES-256-GCM:AES-128-CBC\nauth none\n" + kBlocks,
       "auth NONE: the CBC ciphers take SHA1, SHA256, SHA512"},
      {"proto udp6\nremote a\n" + kBlocks, "proto udp6: only UDP over IPv4 is supported yet"},
      // What a <connection> block cannot change for its server alone.
      {"remote a\n<connection>\nremote b\ntls-auth ta.key 1\n</connection>\n" + kBlocks,
       "tls-auth inside <connection> is not supported"},
      {"remote a\n<connection>\nremote b\n<tls-crypt>\nx\n</tls-crypt>\n</connection>\n" + kBlocks,
       "<tls-crypt> inside <connection> is not supported"},
      {"remote a\n<connection>\nremote b\nkey-direction 1\n</connection>\n" + kBlocks,
       "key-direction inside <connection> is not supported"},
      // Checks of the server this client does not make, as lines or blocks.
      {"remote a\ncrl-verify crl.pem\n" + kBlocks, "crl-verify is not supported: certificate revocation lists are not checked"},
      {"remote a\n<crl-verify>\nx\n</crl-verify>\n" + kBlocks,
       "crl-verify is not supported: certificate revocation lists are not checked"},
      {"remote a\nverify-hash AB:CD\n" + kBlocks, "verify-hash is not supported: use <ca>"},
      {"remote a\ntls-verify ./check.sh\n" + kBlocks, "tls-verify is not supported: a script cannot check the server here"},
      {"remote a\n<secret>\nx\n</secret>\n" + kBlocks, "secret is not supported: static-key mode has no TLS; only TLS profiles work"},
      {"remote a\npull-filter drop route\n" + kBlocks,
       "pull-filter \"drop\" is not an action (accept, ignore or reject)"},
      {"remote a\ntls-version-max 1.1\n" + kBlocks, "tls-version-max 1.1 is not supported (TLS 1.2 at least)"},
      {"remote a\ntls-version-min 2.0\n" + kBlocks, "tls-version-min \"2.0\" is not a TLS version"},
      {"remote a\ndata-ciphers BF-CBC:DES-EDE3-CBC\n" + kBlocks,
       "data-ciphers BF-CBC:DES-EDE3-CBC: none of them is supported (AES-256-GCM, AES-128-GCM, CHACHA20-POLY1305, "
       "AES-256-CBC, AES-192-CBC, AES-128-CBC)"},
      // Keys that would need a passphrase.
      {"remote a\n<ca>\nx\n</ca>\n<cert>\nx\n</cert>\n<key>\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nx\n</key>\n",
       "the private key in <key> is encrypted: keys with a passphrase are not supported"},
      {"remote a\n<ca>\nx\n</ca>\n<cert>\nx\n</cert>\n<key>\n-----BEGIN RSA PRIVATE KEY-----\n"
       "Proc-Type: 4,ENCRYPTED\nx\n</key>\n",
       "the private key in <key> is encrypted: keys with a passphrase are not supported"},
      // A fragment setting that leaves no room for a fragment's body.
      {"remote a\nfragment 71\n" + kBlocks, "fragment 71 is too small (at least 72)"},
      {"remote a\nfragment 1\n" + kBlocks, "fragment 1 is too small (at least 72)"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.profile);
    auto r = ParseOVPN(tc.profile);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), tc.err);
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::Config);
  }
}

TEST(ParseOVPN, BlocksAreTrimmedAndCRLFIsLF) {
  const std::string lf =
      "remote a 1\n<ca>\n  first  \n\n# kept\n\tlast\n</ca>\n<cert>\nC\n  </cert>  \n<key>\nK\n</key>\n<extra>\nz\n</extra>";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  auto a = MustParse(lf), b = MustParse(crlf);
  EXPECT_EQ(a.CA, "first\n\n# kept\nlast\n");
  EXPECT_EQ(a.Cert, "C\n");
  EXPECT_EQ(b.CA, a.CA);
  EXPECT_EQ(b.Cert, a.Cert);
  EXPECT_EQ(b.Key, a.Key);
  EXPECT_EQ(b.Remotes.at(0).Text(), a.Remotes.at(0).Text());
  // A later block of the same name replaces the earlier one.
  EXPECT_EQ(MustParse("remote a\n<ca>\nold\n</ca>\n" + kBlocks).CA, MustParse("remote a\n" + kBlocks).CA);
}

// Providers' profiles log in with a user name and password and carry no
// client certificate.
TEST(ParseOVPN, ProfilesWithoutAClientCertificate) {
  const std::string ca = "<ca>\nx\n</ca>\n";
  auto c = MustParse("remote a\nauth-user-pass\n" + ca);
  EXPECT_TRUE(c.AuthUserPass);
  EXPECT_TRUE(c.Cert.empty());
  EXPECT_TRUE(MustParse("remote a\nauth-user-pass auth.txt\n" + ca).AuthUserPass);
  auto d = MustParse("remote a\nsetenv CLIENT_CERT 0\n" + ca);
  EXPECT_TRUE(d.NoClientCert);
  EXPECT_FALSE(d.AuthUserPass);
  // Both, as some providers ship: the certificate is used, the login too.
  auto e = MustParse("remote a\nauth-user-pass\n" + kBlocks);
  EXPECT_TRUE(e.AuthUserPass);
  EXPECT_EQ(e.Cert, "CERT\n");
}

TEST(ParseOVPN, TLSCryptKey) {
  auto c = MustParse("remote a\ntls-crypt [inline]\n<tls-crypt>\n" + StaticKeyBlock(Hex(256)) + "</tls-crypt>\n" + kBlocks);
  ASSERT_TRUE(c.TLSCrypt.has_value());
  EXPECT_EQ((*c.TLSCrypt)[255], 255);
  EXPECT_FALSE(c.TLSAuth.has_value());
}

TEST(ParseOVPN, TLSAuthKey) {
  auto c = MustParse("remote a\nkey-direction 1\n<tls-auth>\n" + StaticKeyBlock(Hex(256)) + "</tls-auth>\n" + kBlocks);
  ASSERT_TRUE(c.TLSAuth.has_value());
  for (size_t i = 0; i < 256; i++) ASSERT_EQ((*c.TLSAuth)[i], i);
  EXPECT_EQ(c.KeyDir, 1);
  // An empty block means no tls-auth.
  EXPECT_FALSE(MustParse("remote a\n<tls-auth>\n</tls-auth>\n" + kBlocks).TLSAuth.has_value());
}

TEST(ParseStaticKey, Markers) {
  std::string upper = Hex(256);
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    std::string block;
    std::string err;  // empty: the key of Hex(256)
  };
  std::vector<Case> cases = {
      {StaticKeyBlock(Hex(256)), ""},
      {StaticKeyBlock(upper), ""},
      // Only lines between the markers count; comments inside are skipped.
      {"ff\n-----BEGIN x\n" + Hex(100) + "\n# ff\n\n  " + Hex(256).substr(200) + "  \n-----END x\nff\n", ""},
      {"-----BEGIN x\n" + Hex(128) + "\n-----END x\nab\n-----BEGIN x\n" + Hex(256).substr(256) + "\n", ""},
      {Hex(256), "static key is 0 bytes, want 256"},
      {"", "static key is 0 bytes, want 256"},
      {StaticKeyBlock(Hex(257)), "static key is 257 bytes, want 256"},
      {"-----BEGIN x\n0g\n", "invalid hex digit \"g\""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.block);
    auto r = ParseStaticKey(tc.block);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      for (size_t i = 0; i < 256; i++) ASSERT_EQ((*r)[i], i);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), tc.err);
    }
  }
}

TEST(ParseOVPN, LinesOfOneMebibyteAtMost) {
  constexpr size_t kMax = 1 << 20;
  // A line that fits with its line end is read, and so is what follows.
  auto c = MustParse("remote a\n# " + std::string(kMax - 3, 'x') + "\ncipher aes-128-gcm\n" + kBlocks);
  EXPECT_EQ(c.Cipher, "AES-128-GCM");
  auto r = ParseOVPN(kBlocks + "remote " + std::string(kMax - 8, 'a'));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Remotes.at(0).Host.size(), kMax - 8);
  // One byte more (a carriage return counts) and the profile is refused:
  // what follows would go unread, security lines too.
  for (const std::string& p : {"remote a\n" + kBlocks + "# " + std::string(kMax - 3, 'x') + "\r\nverb 3\n",
                               "remote a\n" + kBlocks + "# " + std::string(kMax - 2, 'x') + "\nremote-cert-tls server\n",
                               kBlocks + "remote " + std::string(kMax - 7, 'a')}) {
    r = ParseOVPN(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "a line of the profile is longer than 1 MiB");
  }
}

}  // namespace

namespace corpus {

using namespace ovpn;

std::string Read(const std::string& name) {
  std::ifstream f(std::string(QS_OVPN_FIXTURES) + "/profiles/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Shapes of profiles that services, installers and routers ship, written
// from their public descriptions: what each becomes, or why it is refused.
TEST(ProfileCorpus, Shapes) {
  {
    auto c = MustParse(Read("service-login.ovpn"));
    std::vector<std::string> r;
    for (auto& e : c.Remotes) r.push_back(e.Text());
    EXPECT_EQ(r, (std::vector<std::string>{"nl1.vpn.example:1194 (udp)", "nl2.vpn.example:1194 (udp)",
                                           "nl3.vpn.example:443 (tcp)"}));
    EXPECT_TRUE(c.RemoteRandom && c.AuthUserPass && c.RemoteCertTLSServer && c.CompLZO);
    EXPECT_TRUE(c.Cert.empty());
    EXPECT_EQ(c.DataCiphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM", "AES-256-CBC"}));
    EXPECT_EQ(c.Auth, "SHA512");
    EXPECT_EQ(c.KeyDir, 1);
    ASSERT_TRUE(c.TLSAuth.has_value());
    EXPECT_EQ((*c.TLSAuth)[17], 17);
    EXPECT_EQ(c.CA.find('\r'), std::string::npos);
  }
  {
    auto c = MustParse(Read("service-tls-crypt.ovpn"));
    ASSERT_EQ(c.Remotes.size(), 2u);
    EXPECT_EQ(c.Remotes[0].Text(), "us-east.vpn.example:1194 (udp4)");
    EXPECT_TRUE(c.RemoteRandomHostname && c.NoClientCert);
    EXPECT_EQ(c.ServerPollTimeout, 4);
    EXPECT_EQ(c.DNS, std::vector<std::string>{"10.255.0.1"});
    EXPECT_TRUE(c.TLSCrypt.has_value());
    EXPECT_EQ(c.TLSVersionMin, 12);
  }
  {
    auto c = MustParse(Read("installer.ovpn"));
    EXPECT_EQ(c.Remotes.at(0).Text(), "203.0.113.5:1194 (udp)");
    EXPECT_EQ(c.Verify, VerifyType::Name);
    EXPECT_EQ(c.VerifyName, "server_Zk3dW5");
    EXPECT_EQ(c.TLSCipher, "TLS-ECDHE-ECDSA-WITH-AES-128-GCM-SHA256");
    EXPECT_EQ(c.Cipher, "AES-128-GCM");
    EXPECT_TRUE(c.TLSCrypt.has_value());
    EXPECT_FALSE(c.Key.empty());
  }
  {
    auto c = MustParse(Read("router-export.ovpn"));
    ASSERT_EQ(c.Remotes.size(), 2u);
    EXPECT_EQ(c.Remotes[0].Text(), "home.example.net:1194 (udp4)");
    EXPECT_EQ(c.Remotes[1].Text(), "home.example.net:443 (tcp4-client)");
    EXPECT_EQ(c.VerifyName, "C=US, ST=Example, O=Home, CN=router server");
    EXPECT_EQ(c.Verify, VerifyType::Subject);
    EXPECT_EQ(c.Compress, CompFraming::V2);
    EXPECT_EQ(c.DataCiphers, (std::vector<std::string>{"AES-128-GCM", "CHACHA20-POLY1305", "AES-128-CBC"}));
    EXPECT_EQ(c.KeyDir, 1);
  }
  {
    auto c = MustParse(Read("server-product.ovpn"));
    ASSERT_EQ(c.Remotes.size(), 4u);
    EXPECT_EQ(c.Remotes[2].Text(), "vpn.corp.example:443 (tcp)");
    EXPECT_EQ(c.ServerPollTimeout, 4);
    EXPECT_EQ(c.KeyDir, 1);
    EXPECT_TRUE(c.TLSAuth.has_value());
  }
  {
    auto c = MustParse(Read("firewall-export.ovpn"));
    EXPECT_EQ(c.Remotes.at(0).Text(), "198.51.100.7:1194 (udp4)");
    EXPECT_EQ(c.VerifyName, "fw-server");
    EXPECT_EQ(c.Auth, "SHA256");
  }
  {
    auto c = MustParse(Read("older-service.ovpn"));
    EXPECT_EQ(c.Fragment, 1300);
    EXPECT_TRUE(c.NSCertTypeServer && c.CompLZO && c.AuthUserPass);
    EXPECT_EQ(c.TLSCipher, "TLS-DHE-RSA-WITH-AES-256-CBC-SHA:TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384");
  }
  EXPECT_TRUE(MustParse(Read("template.ovpn")).Remotes.empty());
  EXPECT_EQ(MustParse(Read("tcp-only.ovpn")).Remotes.at(0).Kind(), Link::TCP);
  struct Refused {
    std::string file, err;
  } refused[] = {
      {"file-refs.ovpn", "ca must be inline: the profile names the file \"ca.crt\""},
      {"legacy-seclevel.ovpn", "tls-cipher DEFAULT:@SECLEVEL=0: security level 0 is not supported (the lowest is 1)"},
  };
  for (auto& r : refused) {
    auto c = ParseOVPN(Read(r.file));
    ASSERT_FALSE(c.ok()) << r.file;
    EXPECT_EQ(c.error().Message(), r.err);
  }
}

}  // namespace corpus
