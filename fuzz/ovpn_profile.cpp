// An OpenVPN profile into ParseOVPN, the same text as a tls-auth block into
// ParseStaticKey, and its PEM blocks into the TLS settings that read them.
#include <cstdint>
#include <string>
#include <string_view>

#include "ovpn/config.h"
#include "ovpn/tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = ovpn::ParseOVPN(text);
  if (cfg.ok()) {
    // A certificate needs its key; without one, a login or CLIENT_CERT 0.
    if (cfg->CA.empty() || cfg->Cert.empty() != cfg->Key.empty()) __builtin_trap();
    if (cfg->Cert.empty() && !cfg->AuthUserPass && !cfg->NoClientCert) __builtin_trap();
    if (cfg->DataCiphers.empty() || (cfg->SecLevel && *cfg->SecLevel < ovpn::kMinSecLevel)) __builtin_trap();
    if (cfg->Verify == ovpn::VerifyType::NamePrefix && cfg->VerifyNamePrefix != cfg->VerifyName) __builtin_trap();
    (void)ovpn::ServerCertCheck(*cfg).TrustedCount();
  } else if (cfg.error().Kind() != base::ErrorKind::Config) {
    __builtin_trap();
  }
  auto key = ovpn::ParseStaticKey(text);
  if (!key.ok() && key.error().Kind() != base::ErrorKind::Config) __builtin_trap();

  // The whole text as certificate authorities, client certificate and key.
  (void)ovpn::PemBlocks(text);
  if (text.find("-----BEGIN") != std::string_view::npos) {
    ovpn::Config c;
    c.CA = c.Cert = c.Key = std::string(text);
    // A certificate the library cannot use is a profile error, nothing else.
    auto s = ovpn::TlsSettings::Create(c);
    if (!s.ok() && s.error().Kind() != base::ErrorKind::Config) __builtin_trap();
  }
  return 0;
}
