// A parsed OpenVPN client profile: the one record the client takes its
// server, certificates, keys and options from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ovpn/compress.h"

namespace ovpn {

using StaticKey = std::array<uint8_t, 256>;

// How the server certificate's subject is checked ("verify-x509-name").
enum class VerifyType { None, Subject, Name, NamePrefix };

struct Config {
  std::string Remote;
  int64_t Port = 1194;
  std::string CA;
  std::string Cert;
  std::string Key;
  std::optional<StaticKey> TLSAuth;
  std::optional<StaticKey> TLSCrypt;  // "<tls-crypt>"
  int64_t KeyDir = -1;
  std::string Cipher = "AES-256-GCM";
  std::string Auth = "SHA1";
  int64_t Fragment = 0;
  int64_t MSSFix = 0;
  bool CompLZO = false;
  // "compress [stub|stub-v2|lzo|lz4|lz4-v2]": the framing from the start,
  // until the server pushes another.
  std::optional<CompFraming> Compress;
  std::string VerifyNamePrefix;
  std::string Username;
  std::string Password;
  // "auth-user-pass": the server checks a user name and password (the
  // definition's); "setenv CLIENT_CERT 0": it asks for no certificate.
  // Either lets a profile go without <cert> and <key>.
  bool AuthUserPass = false;
  bool NoClientCert = false;

  // Server identity checks beyond the CA chain, as the profile asks.
  // VerifyName holds the name for the types Subject and Name (for
  // NamePrefix it equals VerifyNamePrefix).
  VerifyType Verify = VerifyType::None;
  std::string VerifyName;
  // "remote-cert-tls server": the leaf must carry a key usage and an
  // extended key usage with TLS server authentication.
  bool RemoteCertTLSServer = false;
  // "ns-cert-type server": the leaf must say it is a server, by its
  // Netscape certificate type or its extended key usage.
  bool NSCertTypeServer = false;
};

base::Result<Config> ParseOVPN(std::string_view profile);
base::Result<StaticKey> ParseStaticKey(std::string_view block);

}  // namespace ovpn
