#include "ovpn/cert_check.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/text.h"
#include "ovpn/pem.h"

namespace ovpn {

namespace {

struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// Whether the Netscape certificate type names an SSL server.
bool NetscapeServer(X509* cert) {
  auto* bits = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_netscape_cert_type, nullptr, nullptr));
  bool server = bits && bits->length > 0 && (bits->data[0] & NS_SSL_SERVER) != 0;
  ASN1_BIT_STRING_free(bits);
  return server;
}

base::Error Refused(std::string text) { return base::Error::Of(base::ErrorKind::ServerRefused, std::move(text)); }


}  // namespace

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) last = i;
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

namespace {

// The subject as OpenVPN prints it, "C=US, O=Org, CN=server-01"; special
// characters in values are escaped so that one value cannot pose as several.
std::string SubjectText(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL |
                         ASN1_STRFLGS_ESC_2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

ServerCertCheck::ServerCertCheck(const Config& cfg)
    : roots_(X509_STORE_new()), verify_(cfg.Verify), name_(cfg.VerifyName), remoteCertTLS_(cfg.RemoteCertTLSServer),
      nsCertType_(cfg.NSCertTypeServer), fingerprints_(cfg.PeerFingerprints) {
  // The prefix field is what a name-prefix check compares with, even when
  // the type was not filled in.
  if (verify_ == VerifyType::None && !cfg.VerifyNamePrefix.empty()) verify_ = VerifyType::NamePrefix;
  if (verify_ == VerifyType::NamePrefix && name_.empty()) name_ = cfg.VerifyNamePrefix;
  if (!roots_) return;
  for (auto& b : PemBlocks(cfg.CA)) {
    if (b.type != "CERTIFICATE" || b.headers) continue;
    auto x = ParseDER(b.der);
    if (x && X509_STORE_add_cert(roots_.get(), x.get()) == 1) trusted_++;
  }
  ERR_clear_error();
}

base::Error ServerCertCheck::CheckDER(std::span<const std::vector<uint8_t>> chain) const {
  std::vector<SSLPtr<X509>> owned;
  std::vector<X509*> certs;
  for (auto& der : chain) {
    auto x = ParseDER(der);
    if (!x) {
      ERR_clear_error();
      return Refused("x509: malformed certificate");
    }
    certs.push_back(x.get());
    owned.push_back(std::move(x));
  }
  return Check(certs);
}

namespace {

// What may help when the security level refuses the server's chain.
std::string LevelHint(int code, int level) {
  if ((code == X509_V_ERR_EE_KEY_TOO_SMALL || code == X509_V_ERR_CA_KEY_TOO_SMALL) && level > kMinSecLevel)
    return fmt::format(" (TLS security level {}; \"tls-cert-profile legacy\" in the profile accepts 1024-bit RSA)",
                       level);
  if (code == X509_V_ERR_CA_MD_TOO_WEAK) return " (a SHA-1 or older signature: no level this client uses takes it)";
  return "";
}

}  // namespace

// Whether the leaf was made for a TLS server. Every server's leaf passes
// what the TLS library's own purpose check asks of it: an extension that is
// present must allow server use, so that a client certificate of the same
// CA (which providers hand to all their customers) cannot pose as the
// server; one with none of the extensions passes, as private PKIs often
// make them. The profile's lines then ask for more, and they name TLS
// server authentication itself (not Server Gated Crypto).
base::Error ServerCertCheck::checkPurpose(X509* leaf, int* verifyCode) const {
  const uint32_t flags = X509_get_extension_flags(leaf);
  const bool hasEKU = (flags & EXFLAG_XKUSAGE) != 0, hasKU = (flags & EXFLAG_KUSAGE) != 0;
  const bool hasNS = (flags & EXFLAG_NSCERT) != 0;
  const uint32_t eku = hasEKU ? X509_get_extended_key_usage(leaf) : 0;
  const bool ekuServer = (eku & XKU_SSL_SERVER) != 0;
  const bool nsServer = hasNS && NetscapeServer(leaf);
  const char* fault = nullptr;
  if (remoteCertTLS_ && !ekuServer)
    fault = "server certificate is not marked for TLS server use (remote-cert-tls server)";
  else if (remoteCertTLS_ && !hasKU)
    fault = "server certificate has no key usage (remote-cert-tls server)";
  else if (nsCertType_ && !nsServer && !ekuServer)
    fault = "server certificate is not marked for TLS server use (ns-cert-type server)";
  else if (hasEKU && (eku & (XKU_SSL_SERVER | XKU_SGC)) == 0)
    fault = "server certificate is not meant for a TLS server (its extended key usage lacks TLS server authentication)";
  else if (hasNS && !nsServer)
    fault = "server certificate is not meant for a TLS server (its Netscape certificate type lacks SSL server)";
  else if (hasKU && (X509_get_key_usage(leaf) & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_AGREEMENT)) == 0)
    fault = "server certificate is not meant for a TLS server (its key usage allows no TLS use)";
  if (!fault) return {};
  if (verifyCode) *verifyCode = X509_V_ERR_INVALID_PURPOSE;
  return Refused(fault);
}

base::Error ServerCertCheck::Check(std::span<X509* const> chain, int* verifyCode, int level) const {
  if (chain.empty()) return Refused("server sent no certificate");
  X509* leaf = chain[0];
  if (!fingerprints_.empty()) {
    std::array<uint8_t, 32> fp{};
    unsigned int n = 0;
    if (X509_digest(leaf, EVP_sha256(), fp.data(), &n) != 1 || n != fp.size()) return SslError("server certificate");
    if (std::find(fingerprints_.begin(), fingerprints_.end(), fp) == fingerprints_.end()) {
      if (verifyCode) *verifyCode = X509_V_ERR_CERT_REJECTED;
      std::string text;
      for (auto b : fp) text += fmt::format("{}{:02X}", text.empty() ? "" : ":", b);
      return Refused("server certificate fingerprint " + text + " matches no peer-fingerprint");
    }
    // Pinned without a CA: the fingerprint is the trust (a self-signed
    // server), the leaf its own anchor; its dates, its key's strength, its
    // purpose and the name checks still apply.
    if (trusted_ == 0) {
      SSLPtr<X509_STORE> self(X509_STORE_new());
      if (!self || X509_STORE_add_cert(self.get(), leaf) != 1) return SslError("server certificate");
      if (auto e = verify(self.get(), leaf, nullptr, verifyCode, level)) return e;
      return checkLeaf(leaf, verifyCode);
    }
  }
  std::unique_ptr<STACK_OF(X509), StackFree> intermediates(sk_X509_new_null());
  if (!intermediates || !roots_) return SslError("server certificate");
  for (size_t i = 1; i < chain.size(); i++) sk_X509_push(intermediates.get(), chain[i]);
  if (auto e = verify(roots_.get(), leaf, intermediates.get(), verifyCode, level)) return e;
  return checkLeaf(leaf, verifyCode);
}

base::Error ServerCertCheck::verify(X509_STORE* roots, X509* leaf, STACK_OF(X509) * intermediates, int* verifyCode,
                                    int level) const {
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, leaf, intermediates) != 1) return SslError("server certificate");
  // Any trusted certificate may end the chain, not only a self-signed root;
  // the time is now. The leaf's purpose is checked below, by rules of our
  // own that name the fault.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // A context of our own has no security level: without one, a 512-bit
  // RSA key or an MD5 signature would pass where the library refuses them.
  if (level < 0) level = kDefaultSecLevel;
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), level);
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    if (verifyCode) *verifyCode = code;
    ERR_clear_error();
    return Refused(std::string("server certificate: ") + X509_verify_cert_error_string(code) + LevelHint(code, level));
  }
  return {};
}

base::Error ServerCertCheck::checkLeaf(X509* leaf, int* verifyCode) const {
  if (auto e = checkPurpose(leaf, verifyCode)) return e;
  switch (verify_) {
    case VerifyType::None:
      break;
    case VerifyType::NamePrefix: {
      if (name_.empty()) break;
      auto cn = CommonName(leaf);
      if (!cn.starts_with(name_)) {
        if (verifyCode) *verifyCode = X509_V_ERR_CERT_REJECTED;
        return Refused(fmt::format("server certificate CN {} does not start with {}", base::Quote(cn), base::Quote(name_)));
      }
      break;
    }
    case VerifyType::Name: {
      auto cn = CommonName(leaf);
      if (cn != name_) {
        if (verifyCode) *verifyCode = X509_V_ERR_CERT_REJECTED;
        return Refused(fmt::format("server certificate CN {} is not {}", base::Quote(cn), base::Quote(name_)));
      }
      break;
    }
    case VerifyType::Subject: {
      auto subject = SubjectText(leaf);
      if (subject != name_) {
        if (verifyCode) *verifyCode = X509_V_ERR_CERT_REJECTED;
        return Refused(fmt::format("server certificate subject {} is not {}", base::Quote(subject), base::Quote(name_)));
      }
      break;
    }
  }
  return {};
}

}  // namespace ovpn
