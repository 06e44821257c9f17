// The server certificate check, in place of the TLS library's own
// verification.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "ovpn/config.h"
#include "ovpn/ssl_ptr.h"

namespace ovpn {

// The server certificate check: the chain must lead to one of the profile's
// certificate authorities (intermediates taken from what the server sent),
// every certificate valid now, the leaf made for a TLS server (strictly so
// when the profile asks), no host name; then the subject check the profile
// names. Every failure is of kind ServerRefused.
class ServerCertCheck {
 public:
  // Trusts every CERTIFICATE block of cfg.CA without headers that parses;
  // takes Verify, VerifyName, RemoteCertTLSServer and NSCertTypeServer.
  explicit ServerCertCheck(const Config& cfg);

  // The chain as the server sent it, leaf first, each certificate in DER.
  base::Error CheckDER(std::span<const std::vector<uint8_t>> chain) const;
  // The same for certificates already parsed. On a failed chain, *verifyCode
  // (when given) receives the verifier's X509_V_ERR code. Keys and
  // signatures weaker than the TLS security level `level` fail (-1: the
  // library's default level), as the library's own verification would.
  base::Error Check(std::span<X509* const> chain, int* verifyCode = nullptr, int level = -1) const;

  // How many certificates are trusted; with none (and no peer-fingerprint),
  // every server fails.
  size_t TrustedCount() const { return trusted_; }

 private:
  SSLPtr<X509_STORE> roots_;
  size_t trusted_ = 0;
  VerifyType verify_ = VerifyType::None;
  std::string name_;
  bool remoteCertTLS_ = false;
  bool nsCertType_ = false;
  std::vector<std::array<uint8_t, 32>> fingerprints_;

  base::Error checkPurpose(X509* leaf, int* verifyCode) const;
  // The purpose and the profile's name checks.
  base::Error checkLeaf(X509* leaf, int* verifyCode) const;
  // The chain from `leaf` to one of `roots`, valid now, at the security level.
  base::Error verify(X509_STORE* roots, X509* leaf, STACK_OF(X509) * intermediates, int* verifyCode, int level) const;
};

// The last common name of the subject, as UTF-8.
std::string CommonName(X509* cert);

}  // namespace ovpn
