// Ownership of OpenSSL objects: SSLPtr<T> frees its object with the
// library's own function.
#pragma once

#include <memory>

#include <cstdint>
#include <span>
#include <string_view>

#include <openssl/safestack.h>
#include <openssl/types.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace ovpn {

// Frees OpenSSL objects; SSLPtr<T> owns one.
struct SSLDeleter {
  void operator()(X509* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(X509_STORE* p) const;
  void operator()(SSL_CTX* p) const;
  void operator()(SSL* p) const;
};
template <typename T>
using SSLPtr = std::unique_ptr<T, SSLDeleter>;

// The error of a failing OpenSSL call from its queued error, as
// "tls: what: reason" ("tls: reason" without `what`); empties the queue.
base::Error SslError(std::string_view what);

// Frees a stack of certificates, not the certificates: they stay with their owner.
struct StackFree {
  void operator()(STACK_OF(X509) * p) const;
};
// A whole DER certificate; trailing bytes make it malformed.
SSLPtr<X509> ParseDER(std::span<const uint8_t> der);

}  // namespace ovpn
