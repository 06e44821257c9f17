#include "ovpn/ssl_ptr.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

namespace ovpn {

void SSLDeleter::operator()(X509* p) const { X509_free(p); }
void SSLDeleter::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void SSLDeleter::operator()(X509_STORE* p) const { X509_STORE_free(p); }
void SSLDeleter::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void SSLDeleter::operator()(SSL* p) const { SSL_free(p); }

base::Error SslError(std::string_view what) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason ? reason : (code ? fmt::format("error {:x}", code) : "failed");
  ERR_clear_error();
  if (what.empty()) return base::Error::New("tls: " + text);
  return base::Error::New(fmt::format("tls: {}: {}", what, text));
}

void StackFree::operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }

SSLPtr<X509> ParseDER(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  SSLPtr<X509> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != der.data() + der.size()) x.reset();
  return x;
}

}  // namespace ovpn
