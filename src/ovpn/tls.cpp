// The control channel's TLS client on OpenSSL.
#include "ovpn/tls.h"

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "base/text.h"

namespace ovpn {

namespace {

bool IsPrivateKeyType(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

// Reads the client's certificate (with any chain after it) and key and
// installs them, or says why they are unusable.
base::Error UseKeyPair(SSL_CTX* ctx, std::string_view certPEM, std::string_view keyPEM) {
  std::vector<SSLPtr<X509>> certs;
  for (auto& b : PemBlocks(certPEM)) {
    if (b.type != "CERTIFICATE") continue;
    auto x = ParseDER(b.der);
    if (!x) return base::Error::New("a certificate of the client chain does not parse");
    certs.push_back(std::move(x));
  }
  if (certs.empty()) return base::Error::New("no CERTIFICATE block in the client certificate");
  SSLPtr<EVP_PKEY> key;
  for (auto& b : PemBlocks(keyPEM)) {
    if (!IsPrivateKeyType(b.type)) continue;
    // Only plain DER is read: nothing may prompt for a passphrase.
    const unsigned char* p = b.der.data();
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.der.size())));
    if (!key) return base::Error::New(fmt::format("the {} block does not parse (encrypted keys are not supported)", b.type));
    break;
  }
  if (!key) return base::Error::New("no PRIVATE KEY block in the client key");
  ERR_clear_error();
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("the private key does not belong to the client certificate");
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!chain) return SslError("client certificate");
  std::unique_ptr<STACK_OF(X509), StackFree> chainOwner(chain);
  for (size_t i = 1; i < certs.size(); i++) sk_X509_push(chain, certs[i].get());
  // Checks everything (key size for the security level included) before it
  // installs anything.
  if (SSL_CTX_use_cert_and_key(ctx, certs[0].get(), key.get(), chain, 1) == 1) return {};
  const int reason = ERR_GET_REASON(ERR_peek_last_error());
  const int level = SSL_CTX_get_security_level(ctx);
  // Old providers' files: say what the level refuses and what may help.
  if (reason == SSL_R_EE_KEY_TOO_SMALL || reason == SSL_R_CA_KEY_TOO_SMALL) {
    ERR_clear_error();
    return base::Error::New(fmt::format(
        "TLS security level {} refuses its key as too short{}", level,
        level > kMinSecLevel ? " (\"tls-cert-profile legacy\" in the profile accepts 1024-bit RSA)" : ""));
  }
  if (reason == SSL_R_CA_MD_TOO_WEAK) {
    ERR_clear_error();
    return base::Error::New(fmt::format(
        "TLS security level {} refuses its signature digest (SHA-1 or older); the certificate must be reissued",
        level));
  }
  return SslError("client certificate");
}

// A tls-cipher list as profiles write it: OpenVPN takes the standard names
// with dashes ("TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384") beside OpenSSL's
// own; OpenSSL knows only its own, so standard names are translated, and
// one it has no cipher for is left out, as OpenVPN does.
std::string OpenSSLCipherList(std::string_view list) {
  std::string out;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = std::min(list.find(':', pos), list.size());
    std::string name(list.substr(pos, end - pos));
    pos = end + 1;
    if (name.starts_with("TLS-")) {
      std::replace(name.begin(), name.end(), '-', '_');
      const char* own = OPENSSL_cipher_name(name.c_str());
      if (!own || std::string_view(own) == "(NONE)") continue;
      name = own;
    }
    if (name.empty()) continue;
    if (!out.empty()) out += ':';
    out += name;
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const TlsSettings>> TlsSettings::Create(const Config& cfg) {
  std::shared_ptr<TlsSettings> s(new TlsSettings(cfg));
  ERR_clear_error();
  s->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!s->ctx_) return SslError("settings");
  SSL_CTX* ctx = s->ctx_.get();
  auto version = [](int v) { return v == 13 ? TLS1_3_VERSION : TLS1_2_VERSION; };
  if (SSL_CTX_set_min_proto_version(ctx, version(cfg.TLSVersionMin)) != 1) return SslError("settings");
  if (cfg.TLSVersionMax && SSL_CTX_set_max_proto_version(ctx, version(cfg.TLSVersionMax)) != 1)
    return SslError("settings");
  // Suites without a server certificate stay out whatever the list says.
  if (!cfg.TLSCipher.empty() &&
      SSL_CTX_set_cipher_list(ctx, (OpenSSLCipherList(cfg.TLSCipher) + ":!aNULL:!eNULL").c_str()) != 1)
    return base::Error::Of(base::ErrorKind::Config,
                           fmt::format("tls-cipher {}: no cipher OpenSSL knows", base::Quote(cfg.TLSCipher)));
  if (!cfg.TLSCipherSuites.empty() && SSL_CTX_set_ciphersuites(ctx, cfg.TLSCipherSuites.c_str()) != 1)
    return base::Error::Of(base::ErrorKind::Config,
                           fmt::format("tls-ciphersuites {}: no suite OpenSSL knows", base::Quote(cfg.TLSCipherSuites)));
  if (!cfg.TLSGroups.empty() && SSL_CTX_set1_groups_list(ctx, cfg.TLSGroups.c_str()) != 1)
    return base::Error::Of(base::ErrorKind::Config,
                           fmt::format("tls-groups {}: no group OpenSSL knows", base::Quote(cfg.TLSGroups)));
  // Set after the cipher list, whose "@SECLEVEL" would set it too, and
  // never below the floor whatever the list says.
  SSL_CTX_set_security_level(ctx, std::max(cfg.SecLevel.value_or(kDefaultSecLevel), kMinSecLevel));
  // OpenVPN never renegotiates TLS; a server that asks gets no second handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
#ifdef SSL_OP_CLEANSE_PLAINTEXT
  // The library's own copy of what it decrypted (a push reply may carry an
  // auth-token) is wiped once read, not left in its record buffer.
  SSL_CTX_set_options(ctx, SSL_OP_CLEANSE_PLAINTEXT);
#endif
  // OpenSSL's chain verification is replaced by ServerCertCheck: with
  // SSL_VERIFY_PEER its verdict ends a handshake, which under
  // SSL_VERIFY_NONE it would not.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &TlsClient::VerifyCallback, nullptr);
  // A certificate the profile carries must be usable: without it the
  // server would wait for one, and the start end in a time-out.
  if (!cfg.Cert.empty() || !cfg.Key.empty()) {
    if (auto err = UseKeyPair(ctx, cfg.Cert, cfg.Key))
      return base::Error::Of(base::ErrorKind::Config, "client certificate unusable: " + err.Message());
    s->clientCert_ = true;
  }
  ERR_clear_error();
  return std::shared_ptr<const TlsSettings>(std::move(s));
}

const base::Error& ErrTLSClosed() {
  static const base::Error e = base::Error::New("the server closed the TLS session");
  return e;
}

base::Result<std::unique_ptr<TlsClient>> TlsClient::Create(std::shared_ptr<const TlsSettings> settings) {
  std::unique_ptr<TlsClient> c(new TlsClient(std::move(settings)));
  ERR_clear_error();
  c->ssl_.reset(SSL_new(c->settings_->ctx_.get()));
  if (!c->ssl_) return SslError("client");
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return SslError("client");
  }
  // An empty input buffer means "wait for more", never end of stream.
  BIO_set_mem_eof_return(in, -1);
  BIO_set_mem_eof_return(out, -1);
  SSL_set_bio(c->ssl_.get(), in, out);
  c->in_ = in;
  c->out_ = out;
  SSL_set_app_data(c->ssl_.get(), c.get());
  SSL_set_connect_state(c->ssl_.get());
  return c;
}

TlsClient::~TlsClient() = default;

int TlsClient::VerifyCallback(X509_STORE_CTX* ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<TlsClient*>(SSL_get_app_data(ssl)) : nullptr;
  if (!self) return 0;
  // The chain as sent: OpenSSL hands the leaf and the whole sent list.
  std::vector<X509*> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf) chain.push_back(leaf);
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; sent && i < sk_X509_num(sent); i++) {
    X509* x = sk_X509_value(sent, i);
    if (i == 0 && x == leaf) continue;
    chain.push_back(x);
  }
  int code = X509_V_ERR_CERT_REJECTED;
  self->checkErr_ = self->settings_->CertCheck().Check(chain, &code, SSL_get_security_level(ssl));
  self->checked_ = !self->checkErr_;
  if (!self->checkErr_) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  // The alert the server sees follows the reason.
  X509_STORE_CTX_set_error(ctx, code);
  return 0;
}

base::Error TlsClient::Fail(int ret, std::string_view what) {
  int e = SSL_get_error(ssl_.get(), ret);
  if (checkErr_) {
    failed_ = checkErr_;
  } else if (e == SSL_ERROR_ZERO_RETURN) {
    failed_ = ErrTLSClosed();
  } else {
    failed_ = SslError(what);
  }
  ERR_clear_error();
  return failed_;
}

void TlsClient::Receive(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

std::vector<uint8_t> TlsClient::TakeOutput() {
  std::vector<uint8_t> out(BIO_ctrl_pending(out_));
  if (!out.empty()) {
    int n = BIO_read(out_, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

bool TlsClient::HasOutput() const { return BIO_ctrl_pending(out_) > 0; }

base::Result<bool> TlsClient::Handshake() {
  if (failed_) return failed_;
  if (done_) return true;
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    // Whatever the cipher list allowed, no handshake counts without a
    // server certificate that went through our check: the key message
    // (the password) goes out after this.
    if (!SSL_get0_peer_certificate(ssl_.get()) || !checked_) {
      failed_ = base::Error::Of(base::ErrorKind::ServerRefused, "tls: the server sent no certificate");
      return failed_;
    }
    done_ = true;
    return true;
  }
  if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) return false;
  return Fail(r, "");
}

base::Result<size_t> TlsClient::Read(std::span<uint8_t> out) {
  if (failed_) return failed_;
  if (!done_) return base::Error::New("tls: read before the handshake is complete");
  if (out.empty()) return size_t{0};
  ERR_clear_error();
  size_t n = 0;
  int r = SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
  if (r == 1) return n;
  if (SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ) return size_t{0};
  return Fail(r, "read");
}

base::Error TlsClient::Write(std::span<const uint8_t> plain) {
  if (failed_) return failed_;
  if (!done_) return base::Error::New("tls: write before the handshake is complete");
  ERR_clear_error();
  size_t written = 0;
  while (written < plain.size()) {
    size_t n = 0;
    int r = SSL_write_ex(ssl_.get(), plain.data() + written, plain.size() - written, &n);
    if (r != 1) return Fail(r, "write");
    written += n;
  }
  return {};
}

base::Error TlsClient::ExportKeyingMaterial(std::string_view label, std::span<uint8_t> out) const {
  ERR_clear_error();
  if (!done_ || SSL_export_keying_material(ssl_.get(), out.data(), out.size(), label.data(), label.size(), nullptr, 0,
                                           0) != 1)
    return SslError("keying material export");
  return {};
}

std::string TlsClient::Version() const {
  switch (SSL_version(ssl_.get())) {
    case TLS1_3_VERSION: return "TLS 1.3";
    case TLS1_2_VERSION: return "TLS 1.2";
    default: return SSL_get_version(ssl_.get());
  }
}

std::string TlsClient::CipherSuite() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_.get());
  const char* name = c ? SSL_CIPHER_standard_name(c) : nullptr;
  return name ? name : "";
}

}  // namespace ovpn
