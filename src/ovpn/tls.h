// TLS on the control channel: the client settings made from a profile, and
// a TLS client that runs over memory buffers. The server certificate check
// it runs lives in cert_check.h, PEM reading in pem.h.
//
// How a session drives it:
//   auto settings = TlsSettings::Create(cfg);           // once per start
//   auto tls = TlsClient::Create(*settings);
//   loop until tls->Handshake() yields true:
//     send tls->TakeOutput() on the reliable channel (also after an error:
//     it may hold an alert), wait for TLS bytes in order, tls->Receive(them)
//   log "TLS up: " + tls->Version() + " " + tls->CipherSuite()
//   tls->Write(message), then send tls->TakeOutput()
//   on every received piece: tls->Receive(piece), then tls->Read(buf) until
//   it yields 0 bytes, then send tls->TakeOutput() (the server may ask for a
//   key update that the client answers)
// Every call returns at once; none blocks or does I/O. An error is final: the
// same error comes back from every later call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "base/log.h"
#include "ovpn/cert_check.h"
#include "ovpn/config.h"
#include "ovpn/pem.h"
#include "ovpn/ssl_ptr.h"

namespace ovpn {

// The settings of one session's TLS client: TLS 1.2 or later with the
// library's defaults above that, no server name sent, the client
// certificate when the profile's pair is usable, and ServerCertCheck in
// place of the library's verification.
class TlsSettings {
 public:
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;
  const ServerCertCheck& CertCheck() const { return check_; }
  bool HasClientCert() const { return clientCert_; }

  // Builds the settings from the profile. A client certificate or key the
  // library cannot use, and a TLS line it does not know, fail as CONFIG
  // ("client certificate unusable: ...", "tls-cipher ...").
  static base::Result<std::shared_ptr<const TlsSettings>> Create(const Config& cfg);

 private:
  friend class TlsClient;
  explicit TlsSettings(const Config& cfg) : check_(cfg) {}
  ServerCertCheck check_;
  SSLPtr<SSL_CTX> ctx_;
  bool clientCert_ = false;
};


// A TLS client over two memory buffers: TLS bytes received from the server
// go in with Receive, TLS bytes to send come out of TakeOutput.
class TlsClient {
 public:
  static base::Result<std::unique_ptr<TlsClient>> Create(std::shared_ptr<const TlsSettings> settings);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // TLS bytes from the server, in order.
  void Receive(std::span<const uint8_t> bytes);
  // TLS bytes waiting to be sent; empties the buffer.
  std::vector<uint8_t> TakeOutput();
  bool HasOutput() const;

  // Runs the handshake as far as the received bytes allow: true once it is
  // complete, false while it waits for more bytes. A failed server
  // certificate check comes back as the check's error.
  base::Result<bool> Handshake();
  bool HandshakeDone() const { return done_; }

  // Plaintext from the server: the number of bytes copied, 0 when none are
  // waiting. ErrTLSClosed when the server closed the TLS session.
  base::Result<size_t> Read(std::span<uint8_t> out);
  // Encrypts the whole of `plain` into the output; only after the handshake.
  base::Error Write(std::span<const uint8_t> plain);

  // The negotiated protocol ("TLS 1.3") and cipher suite by its IANA name.
  std::string Version() const;
  std::string CipherSuite() const;
  // Keying material from the finished handshake (RFC 5705) under `label`,
  // with no context.
  base::Error ExportKeyingMaterial(std::string_view label, std::span<uint8_t> out) const;

 private:
  friend class TlsSettings;
  explicit TlsClient(std::shared_ptr<const TlsSettings> settings) : settings_(std::move(settings)) {}
  static int VerifyCallback(X509_STORE_CTX* ctx, void* arg);
  base::Error Fail(int ret, std::string_view what);

  std::shared_ptr<const TlsSettings> settings_;
  SSLPtr<SSL> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool done_ = false;
  base::Error checkErr_;  // the certificate check's verdict, when it failed
  bool checked_ = false;  // the check ran and passed
  base::Error failed_;    // the error that ended the session
};

// The server closed the TLS session (close_notify).
const base::Error& ErrTLSClosed();

}  // namespace ovpn
