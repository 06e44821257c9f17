#include <optional>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "ovpn/config.h"
#include "ovpn/tls.h"

namespace {

using namespace ovpn;

// A test PKI made anew for each run, valid 2020-2049 unless said otherwise.
struct Cert {
  std::shared_ptr<X509> x;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem, keyPem;
  std::vector<uint8_t> der;
};

std::shared_ptr<EVP_PKEY> NewKey() { return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free); }

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

struct CertSpec {
  std::vector<std::pair<std::string, std::string>> subject;
  const Cert* issuer = nullptr;  // none: self-signed
  bool ca = false;
  std::string eku;  // "" for no extended key usage
  std::string notBefore = "20200101000000Z", notAfter = "20491231235959Z";
  std::shared_ptr<EVP_PKEY> key = nullptr;  // none: a new P-256 key
  const EVP_MD* digest = nullptr;           // none: SHA-256
  std::string ku;      // "": what a CA or a leaf usually has; "-": none
  std::string nsType;  // Netscape certificate type; "" for none
};

Cert Make(const CertSpec& s) {
  static long serial = 1;
  Cert c;
  c.key = s.key ? s.key : NewKey();
  X509* x = X509_new();
  c.x.reset(x, X509_free);
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x), s.notBefore.c_str());
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x), s.notAfter.c_str());
  X509_NAME* name = X509_get_subject_name(x);
  for (auto& [k, v] : s.subject)
    X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                               -1, 0);
  X509* issuer = s.issuer ? s.issuer->x.get() : x;
  EVP_PKEY* signer = s.issuer ? s.issuer->key.get() : c.key.get();
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_set_pubkey(x, c.key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    ASSERT_NE(e, nullptr) << value;
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (s.ku != "-")
    add(NID_key_usage, !s.ku.empty() ? s.ku
                       : s.ca        ? "critical,keyCertSign,cRLSign"
                                     : "critical,digitalSignature,keyEncipherment");
  if (!s.nsType.empty()) add(NID_netscape_cert_type, s.nsType);
  add(NID_subject_key_identifier, "hash");
  if (!s.eku.empty()) add(NID_ext_key_usage, s.eku);
  EXPECT_GT(X509_sign(x, signer, s.digest ? s.digest : EVP_sha256()), 0);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  c.pem = BioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, c.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  c.keyPem = BioText(b);
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  c.der.assign(der, der + n);
  OPENSSL_free(der);
  return c;
}

struct PKI {
  Cert root = Make({{{"O", "Quelstra Test"}, {"CN", "Test Root"}}, nullptr, true});
  Cert inter = Make({{{"O", "Quelstra Test"}, {"CN", "Test Intermediate"}}, &root, true});
  Cert server = Make({{{"C", "US"}, {"O", "Org"}, {"CN", "server-01"}}, &inter, false, "serverAuth"});
  Cert clientEKU = Make({{{"CN", "server-02"}}, &inter, false, "clientAuth"});
  Cert noEKU = Make({{{"CN", "server-03"}}, &inter});
  Cert upper = Make({{{"CN", "Server-01"}}, &inter, false, "serverAuth"});
  Cert noCN = Make({{{"O", "Org"}}, &inter, false, "serverAuth"});
  Cert expired = Make({{{"CN", "server-01"}}, &inter, false, "serverAuth", "20000101000000Z", "20101231235959Z"});
  Cert future = Make({{{"CN", "server-01"}}, &inter, false, "serverAuth", "20900101000000Z", "20991231235959Z"});
  Cert otherRoot = Make({{{"CN", "Other Root"}}, nullptr, true});
  Cert foreign = Make({{{"CN", "server-01"}}, &otherRoot, false, "serverAuth"});
  // Signed by a certificate that is no CA.
  Cert underLeaf = Make({{{"CN", "server-01"}}, &server, false, "serverAuth"});
  Cert client = Make({{{"CN", "client-01"}}, &root, false, "clientAuth"});
  // Still in some providers' files: a 1024-bit RSA key, a SHA-1 signature.
  Cert client1024 = Make({{{"CN", "client-01"}}, &root, false, "clientAuth", "20200101000000Z", "20491231235959Z",
                          std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(1024), EVP_PKEY_free)});
  Cert clientSha1 = Make({{{"CN", "client-01"}}, &root, false, "clientAuth", "20200101000000Z", "20491231235959Z",
                          nullptr, EVP_sha1()});
  // Too weak for any TLS security level: a 512-bit RSA key, an MD5 signature.
  Cert rsa512 = Make({{{"CN", "server-01"}}, &inter, false, "serverAuth", "20200101000000Z", "20491231235959Z",
                      std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(512), EVP_PKEY_free)});
  Cert rsa1024 = Make({{{"CN", "server-01"}}, &inter, false, "serverAuth", "20200101000000Z", "20491231235959Z",
                       std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(1024), EVP_PKEY_free)});
  Cert rsaInter = Make({{{"CN", "Test RSA Intermediate"}}, &root, true, "", "20200101000000Z", "20491231235959Z",
                        std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free)});
  Cert md5 = Make({{{"CN", "server-01"}}, &rsaInter, false, "serverAuth", "20200101000000Z", "20491231235959Z",
                   nullptr, EVP_md5()});
  // Leaves whose extensions say what they are for, or do not.
  Cert nsServer = Make(Leaf({.nsType = "server"}));
  Cert nsClient = Make(Leaf({.nsType = "client"}));
  Cert nsClientEKUServer = Make(Leaf({.eku = "serverAuth", .nsType = "client"}));
  Cert noKU = Make(Leaf({.eku = "serverAuth", .ku = "-"}));
  Cert signOnlyKU = Make(Leaf({.eku = "serverAuth", .ku = "critical,nonRepudiation"}));
  Cert anyEKU = Make(Leaf({.eku = "anyExtendedKeyUsage"}));
  Cert sgc = Make(Leaf({.eku = "nsSGC"}));  // Server Gated Crypto alone
  Cert bare = Make(Leaf({.ku = "-"}));
  std::shared_ptr<EVP_PKEY> otherKey = NewKey();

  CertSpec Leaf(CertSpec s) const {
    s.subject = {{"CN", "server-01"}};
    s.issuer = &inter;
    return s;
  }
};

const PKI& Pki() {
  static const PKI pki;
  return pki;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b);
}

// The certificate's SHA-256, as OpenVPN prints it and "peer-fingerprint" takes it.
std::string Fingerprint(const Cert& c) {
  unsigned char d[32];
  SHA256(c.der.data(), c.der.size(), d);
  std::string s;
  for (auto b : d) s += fmt::format("{}{:02X}", s.empty() ? "" : ":", b);
  return s;
}

Config ConfigWith(std::string ca) {
  Config c;
  c.CA = std::move(ca);
  c.Cert = Pki().client.pem;
  c.Key = Pki().client.keyPem;
  return c;
}

TEST(ServerCertCheck, Chains) {
  const PKI& p = Pki();
  using Chain = std::vector<const Cert*>;
  struct Case {
    std::string name;
    Chain chain;
    std::string ca;
    std::function<void(Config&)> tweak;
    std::string err;  // empty: accepted
  };
  auto none = [](Config&) {};
  auto prefix = [](std::string v) { return [v](Config& c) { c.Verify = VerifyType::NamePrefix; c.VerifyName = c.VerifyNamePrefix = v; }; };
  auto exact = [](std::string v) { return [v](Config& c) { c.Verify = VerifyType::Name; c.VerifyName = v; }; };
  auto subject = [](std::string v) { return [v](Config& c) { c.Verify = VerifyType::Subject; c.VerifyName = v; }; };
  auto serverUse = [](Config& c) { c.RemoteCertTLSServer = true; };
  auto nsServer = [](Config& c) { c.NSCertTypeServer = true; };
  const std::string kNotServer = "server certificate is not meant for a TLS server (its ";
  // Parsed from the profile's own line form.
  auto pin = [](const Cert& c) {
    return [fp = Fingerprint(c)](Config& cfg) {
      auto parsed = ParseOVPN("remote a\npeer-fingerprint " + fp + "\nauth-user-pass\n");
      ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
      cfg.PeerFingerprints = parsed->PeerFingerprints;
    };
  };
  std::vector<Case> cases = {
      {"leaf and intermediate sent, root trusted", {&p.server, &p.inter}, p.root.pem, none, ""},
      {"intermediate not sent", {&p.server}, p.root.pem, none,
       "server certificate: unable to get local issuer certificate"},
      {"an intermediate as the trust anchor", {&p.server, &p.inter}, p.inter.pem, none, ""},
      // Without a profile line, an extension that is present must allow a
      // TLS server: a client certificate of the same CA poses as none.
      {"client-only EKU", {&p.clientEKU, &p.inter}, p.root.pem, none, kNotServer + "extended key usage lacks TLS server authentication)"},
      {"any EKU", {&p.anyEKU, &p.inter}, p.root.pem, none, kNotServer + "extended key usage lacks TLS server authentication)"},
      {"client Netscape type", {&p.nsClient, &p.inter}, p.root.pem, none, kNotServer + "Netscape certificate type lacks SSL server)"},
      {"client Netscape type, server EKU", {&p.nsClientEKUServer, &p.inter}, p.root.pem, none,
       kNotServer + "Netscape certificate type lacks SSL server)"},
      {"key usage for no TLS use", {&p.signOnlyKU, &p.inter}, p.root.pem, none, kNotServer + "key usage allows no TLS use)"},
      {"no EKU", {&p.noEKU, &p.inter}, p.root.pem, none, ""},
      {"no extension at all", {&p.bare, &p.inter}, p.root.pem, none, ""},
      {"server Netscape type", {&p.nsServer, &p.inter}, p.root.pem, none, ""},
      {"no key usage", {&p.noKU, &p.inter}, p.root.pem, none, ""},
      {"Server Gated Crypto", {&p.sgc, &p.inter}, p.root.pem, none, ""},
      {"Server Gated Crypto, remote-cert-tls", {&p.sgc, &p.inter}, p.root.pem, serverUse,
       "server certificate is not marked for TLS server use (remote-cert-tls server)"},
      {"Server Gated Crypto, ns-cert-type", {&p.sgc, &p.inter}, p.root.pem, nsServer,
       "server certificate is not marked for TLS server use (ns-cert-type server)"},
      // remote-cert-tls server: TLS server authentication and a key usage.
      {"client-only EKU, remote-cert-tls", {&p.clientEKU, &p.inter}, p.root.pem, serverUse,
       "server certificate is not marked for TLS server use (remote-cert-tls server)"},
      {"no EKU, remote-cert-tls", {&p.noEKU, &p.inter}, p.root.pem, serverUse,
       "server certificate is not marked for TLS server use (remote-cert-tls server)"},
      {"server Netscape type only, remote-cert-tls", {&p.nsServer, &p.inter}, p.root.pem, serverUse,
       "server certificate is not marked for TLS server use (remote-cert-tls server)"},
      {"no key usage, remote-cert-tls", {&p.noKU, &p.inter}, p.root.pem, serverUse,
       "server certificate has no key usage (remote-cert-tls server)"},
      {"key usage for no TLS use, remote-cert-tls", {&p.signOnlyKU, &p.inter}, p.root.pem, serverUse,
       kNotServer + "key usage allows no TLS use)"},
      {"server EKU, remote-cert-tls", {&p.server, &p.inter}, p.root.pem, serverUse, ""},
      // ns-cert-type server: the Netscape type or the EKU must say server.
      {"no EKU, ns-cert-type", {&p.noEKU, &p.inter}, p.root.pem, nsServer,
       "server certificate is not marked for TLS server use (ns-cert-type server)"},
      {"client-only EKU, ns-cert-type", {&p.clientEKU, &p.inter}, p.root.pem, nsServer,
       "server certificate is not marked for TLS server use (ns-cert-type server)"},
      {"server Netscape type, ns-cert-type", {&p.nsServer, &p.inter}, p.root.pem, nsServer, ""},
      {"server EKU, ns-cert-type", {&p.server, &p.inter}, p.root.pem, nsServer, ""},
      {"expired", {&p.expired, &p.inter}, p.root.pem, none, "server certificate: certificate has expired"},
      {"not yet valid", {&p.future, &p.inter}, p.root.pem, none, "server certificate: certificate is not yet valid"},
      {"another CA", {&p.foreign}, p.root.pem, none, "server certificate: unable to get local issuer certificate"},
      {"another CA with its root", {&p.foreign, &p.otherRoot}, p.root.pem, none,
       "server certificate: self-signed certificate in certificate chain"},
      // The trusted root sent along changes nothing.
      {"root sent too", {&p.server, &p.inter, &p.root}, p.root.pem, none, ""},
      // What the security level refuses says what may help.
      {"512-bit RSA key", {&p.rsa512, &p.inter}, p.root.pem, none,
       "server certificate: EE certificate key too weak (TLS security level 2; \"tls-cert-profile legacy\" in the "
       "profile accepts 1024-bit RSA)"},
      {"1024-bit RSA key", {&p.rsa1024, &p.inter}, p.root.pem, none,
       "server certificate: EE certificate key too weak (TLS security level 2; \"tls-cert-profile legacy\" in the "
       "profile accepts 1024-bit RSA)"},
      {"MD5 signature", {&p.md5, &p.rsaInter}, p.root.pem, none,
       "server certificate: CA signature digest algorithm too weak (a SHA-1 or older signature: no level this client "
       "uses takes it)"},
      {"issuer is no CA", {&p.underLeaf, &p.server, &p.inter}, p.root.pem, none,
       "server certificate: invalid CA certificate"},
      {"empty CA", {&p.server, &p.inter}, "", none, "server certificate: unable to get local issuer certificate"},
      {"CA with a key block", {&p.server, &p.inter}, p.root.keyPem + p.root.pem, none, ""},
      {"prefix matches", {&p.server, &p.inter}, p.root.pem, prefix("server-"), ""},
      {"prefix is case-sensitive", {&p.upper, &p.inter}, p.root.pem, prefix("server-"),
       "server certificate CN \"Server-01\" does not start with \"server-\""},
      {"no CN", {&p.noCN, &p.inter}, p.root.pem, prefix("server-"),
       "server certificate CN \"\" does not start with \"server-\""},
      {"expired before the name", {&p.expired, &p.inter}, p.root.pem, prefix("x"),
       "server certificate: certificate has expired"},
      {"name matches", {&p.server, &p.inter}, p.root.pem, exact("server-01"), ""},
      {"name is exact", {&p.server, &p.inter}, p.root.pem, exact("server-0"),
       "server certificate CN \"server-01\" is not \"server-0\""},
      {"subject matches", {&p.server, &p.inter}, p.root.pem, subject("C=US, O=Org, CN=server-01"), ""},
      {"subject is whole", {&p.server, &p.inter}, p.root.pem, subject("CN=server-01"),
       "server certificate subject \"C=US, O=Org, CN=server-01\" is not \"CN=server-01\""},
      // peer-fingerprint: without a CA the pin is the trust (the chain
      // unchecked, the purpose and name still), with one both must hold.
      {"pinned, no CA", {&p.server}, "", pin(p.server), ""},
      {"pinned, no CA, another server", {&p.foreign, &p.otherRoot}, "", pin(p.server),
       "server certificate fingerprint " + Fingerprint(p.foreign) + " matches no peer-fingerprint"},
      {"pinned, no CA, name checked", {&p.server}, "",
       [&](Config& c) { pin(p.server)(c), exact("server-0")(c); },
       "server certificate CN \"server-01\" is not \"server-0\""},
      {"pinned, no CA, client certificate", {&p.clientEKU}, "", pin(p.clientEKU),
       kNotServer + "extended key usage lacks TLS server authentication)"},
      {"pinned, no CA, expired", {&p.expired}, "", pin(p.expired), "server certificate: certificate has expired"},
      {"pinned, no CA, 1024-bit RSA", {&p.rsa1024}, "", pin(p.rsa1024),
       "server certificate: EE certificate key too weak (TLS security level 2; \"tls-cert-profile legacy\" in the "
       "profile accepts 1024-bit RSA)"},
      {"pinned and CA", {&p.server, &p.inter}, p.root.pem, pin(p.server), ""},
      {"pinned, CA refuses", {&p.expired, &p.inter}, p.root.pem, pin(p.expired),
       "server certificate: certificate has expired"},
      {"CA holds, pin does not", {&p.server, &p.inter}, p.root.pem, pin(p.expired),
       "server certificate fingerprint " + Fingerprint(p.server) + " matches no peer-fingerprint"},
      // A prefix set alone (a hand-made Config) is still checked.
      {"prefix field alone", {&p.upper, &p.inter}, p.root.pem, [](Config& c) { c.VerifyNamePrefix = "server-"; },
       "server certificate CN \"Server-01\" does not start with \"server-\""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = ConfigWith(tc.ca);
    tc.tweak(cfg);
    ServerCertCheck check(cfg);
    std::vector<std::vector<uint8_t>> der;
    for (auto* c : tc.chain) der.push_back(c->der);
    auto err = check.CheckDER(der);
    EXPECT_EQ(err ? err.Message() : "", tc.err);
    // A refusal is a security failure of its own kind, never a time-out.
    if (err) {
      EXPECT_EQ(err.Kind(), base::ErrorKind::ServerRefused);
    }
  }
  EXPECT_EQ(ServerCertCheck(ConfigWith(p.root.keyPem + p.root.pem + p.inter.pem)).TrustedCount(), 2u);
  // At level 1 (tls-cert-profile legacy) a 1024-bit RSA server passes.
  std::vector<X509*> weak = {p.rsa1024.x.get(), p.inter.x.get()};
  EXPECT_FALSE(ServerCertCheck(ConfigWith(p.root.pem)).Check(weak, nullptr, 1));
  EXPECT_EQ(ServerCertCheck(ConfigWith("")).TrustedCount(), 0u);
  // A block with headers is no trusted certificate.
  std::string withHeader = p.root.pem;
  withHeader.insert(withHeader.find('\n') + 1, "Comment: x\n\n");
  EXPECT_EQ(ServerCertCheck(ConfigWith(withHeader)).TrustedCount(), 0u);
}

TEST(ServerCertCheck, MalformedOrMissingChain) {
  ServerCertCheck check(ConfigWith(Pki().root.pem));
  EXPECT_EQ(check.CheckDER({}).Message(), "server sent no certificate");
  std::vector<std::vector<uint8_t>> bad = {Pki().server.der, {0x30, 0x03, 0x02, 0x01}};
  EXPECT_EQ(check.CheckDER(bad).Message(), "x509: malformed certificate");
  auto trailing = Pki().server.der;
  trailing.push_back(0);
  EXPECT_EQ(check.CheckDER(std::vector<std::vector<uint8_t>>{trailing}).Message(), "x509: malformed certificate");
}

TEST(PemBlocks, SkipsWhatIsNotABlock) {
  auto blocks = PemBlocks(
      "text before\n"
      "-----BEGIN A-----\nAAEC\n-----END A-----\n"
      "-----BEGIN BROKEN-----\nAAEC\n"                     // no end: skipped
      "-----BEGIN B-----\nProc-Type: 4,ENCRYPTED\n\nAw==\n-----END B-----\n"
      "-----BEGIN C-----\n!!!!\n-----END C-----\n"         // not base64: skipped
      "-----BEGIN D-----\n-----END E-----\n"
      "  -----BEGIN E-----  \r\n AA EC \r\n-----END E-----");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "A");
  EXPECT_EQ(blocks[0].der, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_FALSE(blocks[0].headers);
  EXPECT_EQ(blocks[1].type, "B");
  EXPECT_TRUE(blocks[1].headers);
  EXPECT_EQ(blocks[1].der, (std::vector<uint8_t>{3}));
  EXPECT_EQ(blocks[2].type, "E");
  EXPECT_EQ(blocks[2].der, (std::vector<uint8_t>{0, 1, 2}));
}

TEST(TLSConfig, ClientCertificateUsability) {
  const PKI& p = Pki();
  std::string encrypted;
  {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(b, p.client.key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                  const_cast<char*>("secret"));
    encrypted = BioText(b);
  }
  struct Case {
    std::string name, cert, key;
    std::optional<int> level;
    std::string err;  // empty: usable
  };
  std::vector<Case> cases = {
      {"matching pair", p.client.pem, p.client.keyPem, {}, ""},
      {"pair with its chain", p.client.pem + p.root.pem, p.client.keyPem, {}, ""},
      {"key of another certificate", p.client.pem, KeyPem(p.otherKey.get()), {},
       "the private key does not belong to the client certificate"},
      {"no PEM in cert", "not a certificate", p.client.keyPem, {}, "no CERTIFICATE block in the client certificate"},
      {"cert and key swapped", p.client.keyPem, p.client.pem, {}, "no CERTIFICATE block in the client certificate"},
      {"no key", p.client.pem, "", {}, "no PRIVATE KEY block in the client key"},
      // An encrypted key is refused without asking anyone for a passphrase.
      {"encrypted key", p.client.pem, encrypted, {},
       "the ENCRYPTED PRIVATE KEY block does not parse (encrypted keys are not supported)"},
      // What the security level refuses is said, with what may help.
      {"1024-bit RSA", p.client1024.pem, p.client1024.keyPem, {},
       "TLS security level 2 refuses its key as too short (\"tls-cert-profile legacy\" in the profile accepts "
       "1024-bit RSA)"},
      {"1024-bit RSA at level 1", p.client1024.pem, p.client1024.keyPem, 1, ""},
      {"SHA-1 signature", p.clientSha1.pem, p.clientSha1.keyPem, {},
       "TLS security level 2 refuses its signature digest (SHA-1 or older); the certificate must be reissued"},
      {"SHA-1 signature at level 1", p.clientSha1.pem, p.clientSha1.keyPem, 1,
       "TLS security level 1 refuses its signature digest (SHA-1 or older); the certificate must be reissued"},
      // Level 0 is never set, whatever the settings say.
      {"SHA-1 signature at level 0", p.clientSha1.pem, p.clientSha1.keyPem, 0,
       "TLS security level 1 refuses its signature digest (SHA-1 or older); the certificate must be reissued"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = ConfigWith(p.root.pem);
    cfg.Cert = tc.cert;
    cfg.Key = tc.key;
    cfg.SecLevel = tc.level;
    auto s = TlsSettings::Create(cfg);
    if (tc.err.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Message();
      EXPECT_TRUE((*s)->HasClientCert());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), "client certificate unusable: " + tc.err);
      EXPECT_EQ(s.error().Kind(), base::ErrorKind::Config);
    }
  }
  // Without a certificate (a login alone) there is nothing to check.
  Config certless = ConfigWith(p.root.pem);
  certless.Cert.clear();
  certless.Key.clear();
  auto s = TlsSettings::Create(certless);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->HasClientCert());
}

// An OpenSSL server over memory buffers, the peer of a TlsClient.
struct Server {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  bool done = false;
  std::string err;

  Server(const Cert& leaf, std::vector<const Cert*> chain, int maxVersion = 0, bool requireClient = false) {
    SSL_CTX_use_certificate(ctx, leaf.x.get());
    SSL_CTX_use_PrivateKey(ctx, leaf.key.get());
    for (auto* c : chain) SSL_CTX_add1_chain_cert(ctx, c->x.get());
    if (maxVersion) {
      SSL_CTX_set_min_proto_version(ctx, 0);
      SSL_CTX_set_max_proto_version(ctx, maxVersion);
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    // Ask for a client certificate and accept whatever comes: the test
    // reads what the client sent.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (requireClient ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       [](int, X509_STORE_CTX*) { return 1; });
    ssl = SSL_new(ctx);
    BIO_set_mem_eof_return(in, -1);
    BIO_set_mem_eof_return(out, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);
  }
  ~Server() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  void Receive(const std::vector<uint8_t>& b) {
    if (!b.empty()) BIO_write(in, b.data(), static_cast<int>(b.size()));
  }
  std::vector<uint8_t> TakeOutput() {
    std::vector<uint8_t> b(BIO_ctrl_pending(out));
    if (!b.empty()) BIO_read(out, b.data(), static_cast<int>(b.size()));
    return b;
  }
  void Step() {
    if (done || !err.empty()) return;
    int r = SSL_do_handshake(ssl);
    if (r == 1) done = true;
    else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
      unsigned long e = ERR_peek_last_error();
      err = e ? ERR_reason_error_string(e) : "failed";
      ERR_clear_error();
    }
  }
};

struct Pair {
  std::unique_ptr<TlsClient> client;
  base::Error clientErr;

  explicit Pair(const Config& cfg) {
    auto s = TlsSettings::Create(cfg);
    EXPECT_TRUE(s.ok());
    auto c = TlsClient::Create(*s);
    EXPECT_TRUE(c.ok());
    client = std::move(*c);
  }
  // Passes bytes back and forth until neither side has anything to say.
  void Handshake(Server& server) {
    for (int round = 0; round < 20; round++) {
      if (!clientErr) {
        auto r = client->Handshake();
        if (!r.ok()) clientErr = r.error();
      }
      auto toServer = client->TakeOutput();
      server.Receive(toServer);
      server.Step();
      auto toClient = server.TakeOutput();
      client->Receive(toClient);
      if (toServer.empty() && toClient.empty() && (client->HandshakeDone() || clientErr)) return;
    }
    ADD_FAILURE() << "the handshake does not settle";
  }
};

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TlsClient, HandshakeAndDataInMemory) {
  const PKI& p = Pki();
  struct Case {
    int maxVersion;
    std::string version, suite;
  };
  for (auto tc : {Case{0, "TLS 1.3", "TLS_AES_256_GCM_SHA384"},
                  Case{TLS1_2_VERSION, "TLS 1.2", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}}) {
    SCOPED_TRACE(tc.version);
    Config cfg = ConfigWith(p.root.pem);
    cfg.Verify = VerifyType::NamePrefix;
    cfg.VerifyName = cfg.VerifyNamePrefix = "server-";
    cfg.RemoteCertTLSServer = true;
    Server server(p.server, {&p.inter}, tc.maxVersion);
    Pair pair(cfg);
    EXPECT_FALSE(pair.client->Read(std::span<uint8_t>()).ok());  // not before the handshake
    pair.Handshake(server);
    ASSERT_FALSE(pair.clientErr) << pair.clientErr.Message();
    ASSERT_TRUE(pair.client->HandshakeDone());
    ASSERT_TRUE(server.done) << server.err;
    EXPECT_EQ(pair.client->Version(), tc.version);
    EXPECT_EQ(pair.client->CipherSuite(), tc.suite);
    // No server name is sent; the client certificate is.
    EXPECT_EQ(SSL_get_servername(server.ssl, TLSEXT_NAMETYPE_host_name), nullptr);
    X509* got = SSL_get0_peer_certificate(server.ssl);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(X509_cmp(got, p.client.x.get()), 0);

    // Plaintext both ways, more than one record's worth.
    std::string big(40000, 'm');
    ASSERT_FALSE(pair.client->Write(Bytes(big)));
    server.Receive(pair.client->TakeOutput());
    std::string atServer(big.size(), 0);
    size_t n = 0, got_ = 0;
    while (got_ < big.size() && SSL_read_ex(server.ssl, atServer.data() + got_, big.size() - got_, &n) == 1) got_ += n;
    EXPECT_EQ(got_, big.size());
    EXPECT_EQ(atServer, big);

    const std::string reply = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0";
    ASSERT_EQ(SSL_write_ex(server.ssl, reply.data(), reply.size(), &n), 1);
    pair.client->Receive(server.TakeOutput());
    std::string read;
    std::vector<uint8_t> buf(7);
    for (;;) {
      auto r = pair.client->Read(buf);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      if (*r == 0) break;
      read.append(buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    EXPECT_EQ(read, reply);
    // The server closes: the client says so, and keeps saying so.
    SSL_shutdown(server.ssl);
    pair.client->Receive(server.TakeOutput());
    EXPECT_TRUE(pair.client->Read(buf).error().Is(ErrTLSClosed()));
    EXPECT_TRUE(pair.client->Write(Bytes("x")).Is(ErrTLSClosed()));
  }
}

TEST(TlsClient, FailedCheckEndsTheHandshake) {
  const PKI& p = Pki();
  struct Case {
    std::string name;
    const Cert* leaf;
    std::function<void(Config&)> tweak;
    std::string err, serverSees;
  };
  std::vector<Case> cases = {
      {"expired", &p.expired, [](Config&) {}, "server certificate: certificate has expired",
       "sslv3 alert certificate expired"},
      {"another CA", &p.foreign, [](Config&) {}, "server certificate: unable to get local issuer certificate",
       "tlsv1 alert unknown ca"},
      {"wrong name", &p.upper, [](Config& c) { c.VerifyNamePrefix = "server-"; },
       "server certificate CN \"Server-01\" does not start with \"server-\"", "sslv3 alert bad certificate"},
      {"client-only EKU", &p.clientEKU, [](Config& c) { c.RemoteCertTLSServer = true; },
       "server certificate is not marked for TLS server use (remote-cert-tls server)",
       "sslv3 alert unsupported certificate"},
      {"client-only EKU, no profile line", &p.clientEKU, [](Config&) {},
       "server certificate is not meant for a TLS server (its extended key usage lacks TLS server authentication)",
       "sslv3 alert unsupported certificate"},
  };
  for (auto& tc : cases) for (int version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(tc.name + (version ? " over TLS 1.2" : ""));
    Config cfg = ConfigWith(p.root.pem);
    tc.tweak(cfg);
    Server server(*tc.leaf, {&p.inter}, version);
    Pair pair(cfg);
    pair.Handshake(server);
    EXPECT_EQ(pair.clientErr.Message(), tc.err);
    EXPECT_FALSE(server.done);
    EXPECT_EQ(server.err, tc.serverSees);
    // The verdict stays.
    auto again = pair.client->Handshake();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().Message(), tc.err);
    EXPECT_FALSE(pair.client->Write(Bytes("x")).Message().empty());
  }
}

TEST(TlsClient, WithoutACertificate) {
  const PKI& p = Pki();
  Config cfg = ConfigWith(p.root.pem);
  cfg.Cert.clear();
  cfg.Key.clear();
  {
    Server server(p.server, {&p.inter});
    Pair pair(cfg);
    pair.Handshake(server);
    ASSERT_FALSE(pair.clientErr) << pair.clientErr.Message();
    ASSERT_TRUE(server.done) << server.err;
    EXPECT_EQ(SSL_get0_peer_certificate(server.ssl), nullptr);
  }
  {
    // A server that insists on a certificate refuses the client.
    Server server(p.server, {&p.inter}, TLS1_2_VERSION, true);
    Pair pair(cfg);
    pair.Handshake(server);
    EXPECT_TRUE(pair.clientErr);
    EXPECT_FALSE(server.done);
  }
}

TEST(TlsClient, RefusesLessThanTLS12) {
  const PKI& p = Pki();
  Server server(p.server, {&p.inter}, TLS1_1_VERSION);
  Pair pair(ConfigWith(p.root.pem));
  pair.Handshake(server);
  ASSERT_TRUE(pair.clientErr);
  EXPECT_EQ(pair.clientErr.Message().rfind("tls: ", 0), 0u) << pair.clientErr.Message();
  EXPECT_FALSE(pair.client->HandshakeDone());
}

// The profile's TLS lines, honoured within their bounds.
TEST(TlsClient, ProfileLimits) {
  const PKI& p = Pki();
  // tls-version-max 1.2 and a tls-cipher list: the suite is the profile's,
  // by OpenSSL's name or by the standard one with dashes that installers
  // and providers write (one OpenSSL has no cipher for is left out).
  struct Suite {
    std::string list, want;
  } suites[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
      {"TLS-DHE-DSS-WITH-CAMELLIA-256-CBC-SHA:TLS-NO-SUCH-THING:TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384",
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
  };
  for (const auto& tc : suites) {
    SCOPED_TRACE(tc.list);
    Config cfg = ConfigWith(p.root.pem);
    cfg.TLSVersionMax = 12;
    cfg.TLSCipher = tc.list;
    Server server(p.server, {&p.inter});
    Pair pair(cfg);
    pair.Handshake(server);
    ASSERT_FALSE(pair.clientErr) << pair.clientErr.Message();
    EXPECT_EQ(pair.client->Version(), "TLS 1.2");
    EXPECT_EQ(pair.client->CipherSuite(), tc.want);
  }
  {
    // tls-version-min 1.3 against a server that stops at 1.2.
    Config cfg = ConfigWith(p.root.pem);
    cfg.TLSVersionMin = 13;
    Server server(p.server, {&p.inter}, TLS1_2_VERSION);
    Pair pair(cfg);
    pair.Handshake(server);
    EXPECT_TRUE(pair.clientErr);
  }
  {
    // Suites without a server certificate never count, whatever the list.
    Config cfg = ConfigWith(p.root.pem);
    cfg.TLSVersionMax = 12;
    cfg.TLSCipher = "aNULL:ALL";
    Server server(p.server, {&p.inter}, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(server.ctx, "aNULL:@SECLEVEL=0");
    SSL_set_cipher_list(server.ssl, "aNULL:@SECLEVEL=0");
    Pair pair(cfg);
    pair.Handshake(server);
    EXPECT_TRUE(pair.clientErr);
    EXPECT_FALSE(pair.client->HandshakeDone());
  }
  {
    // tls-groups: the key exchange uses the profile's group.
    Config cfg = ConfigWith(p.root.pem);
    cfg.TLSGroups = "secp384r1";
    Server server(p.server, {&p.inter});
    Pair pair(cfg);
    pair.Handshake(server);
    ASSERT_FALSE(pair.clientErr) << pair.clientErr.Message();
    EXPECT_EQ(SSL_get_negotiated_group(server.ssl), NID_secp384r1);
    cfg.TLSGroups = "no-such-group";
    auto s = TlsSettings::Create(cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "tls-groups \"no-such-group\": no group OpenSSL knows");
  }
  {
    // A list OpenSSL does not know is a profile error.
    Config cfg = ConfigWith(p.root.pem);
    cfg.TLSCipher = "NO-SUCH-CIPHER";
    auto s = TlsSettings::Create(cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "tls-cipher \"NO-SUCH-CIPHER\": no cipher OpenSSL knows");
    EXPECT_EQ(s.error().Kind(), base::ErrorKind::Config);
  }
}

}  // namespace
