// A parsed OpenVPN client profile: the one record the client takes its
// server, certificates, keys and options from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ovpn/compress.h"

namespace ovpn {

using StaticKey = std::array<uint8_t, 256>;

// A tls-crypt-v2 client key: Kc, the client's tls-crypt key, and WKc, the
// server's wrapping of it, which the client sends along as it is.
struct TlsCryptV2Key {
  StaticKey key{};
  std::vector<uint8_t> wrapped;
};

// The TLS security level a profile may ask for, at the lowest: level 0
// would take SHA-1 and MD5 signatures from the server.
constexpr int kMinSecLevel = 1;
// The level without a profile line, on every platform alike (OpenSSL's
// built-in default differs between systems).
constexpr int kDefaultSecLevel = 2;

// How the server certificate's subject is checked ("verify-x509-name").
enum class VerifyType { None, Subject, Name, NamePrefix };

// How the client reaches a server: "proto udp" (over IPv4), "proto tcp"
// (tcp4, tcp6, tcp-client; IPv4 or IPv6), or not at all (udp6, tcp-server).
enum class Link { None, UDP, TCP };

// One server of the profile: a "remote" line, alone or in a <connection>
// block. Port and protocol come from the line, else from the block's or
// the profile's "port" and "proto".
struct RemoteEntry {
  std::string Host;
  int64_t Port = 1194;
  std::string Proto = "udp";  // as written
  // Its <connection> block's server-poll-timeout or connect-timeout.
  std::optional<int64_t> PollTimeout;
  Link Kind() const;
  // "tcp4" and "tcp4-client" ask for IPv4 alone; the other TCP kinds take
  // either, IPv4 first.
  bool IPv4Only() const;
  std::string Text() const;  // "host:port (proto)"
};

// "pull-filter accept|ignore|reject TEXT": what to do with a pushed option
// that starts with TEXT; the first matching line decides.
struct PullFilter {
  enum class Action { Accept, Ignore, Reject };
  Action action = Action::Accept;
  std::string text;
};

struct Config {
  // In the profile's order; empty for a template whose definition names
  // the server. Remotes of a protocol the client cannot speak stay listed:
  // a start skips them with a log line.
  std::vector<RemoteEntry> Remotes;
  bool RemoteRandom = false;          // "remote-random": a start shuffles them
  bool RemoteRandomHostname = false;  // "remote-random-hostname"
  // "server-poll-timeout" (or "connect-timeout"): how long a start waits
  // for one server's answer to the reset before it tries the next.
  std::optional<int64_t> ServerPollTimeout;
  // The profile's "port" (or "rport"): the port of a remote line without one.
  int64_t Port = 1194;
  // The profile's own "proto" line (else "udp"): the protocol of a server
  // the definition names.
  std::string Proto = "udp";
  std::string CA;
  std::string Cert;
  std::string Key;
  std::optional<StaticKey> TLSAuth;
  std::optional<StaticKey> TLSCrypt;  // "<tls-crypt>"
  std::optional<TlsCryptV2Key> TLSCryptV2;  // "<tls-crypt-v2>": this client's own key
  int64_t KeyDir = -1;
  std::string Cipher = "AES-256-GCM";
  bool CipherLine = false;     // the profile has a "cipher" line
  std::string CipherFallback;  // "data-ciphers-fallback": when the server negotiates none
  // "data-ciphers": what the client offers the server, in order; a pushed
  // cipher outside it (and outside "cipher") is refused.
  std::vector<std::string> DataCiphers = {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"};
  // TLS limits of the control channel. A profile may lower OpenSSL's
  // security level to 1 ("tls-cert-profile legacy", "@SECLEVEL=1" in
  // "tls-cipher"), never to 0; versions below TLS 1.2 are never spoken.
  std::optional<int> SecLevel;
  std::string TLSCipher;        // "tls-cipher", for TLS 1.2
  std::string TLSCipherSuites;  // "tls-ciphersuites", for TLS 1.3
  std::string TLSGroups;        // "tls-groups" (or the older "ecdh-curve"): key exchange groups
  int TLSVersionMin = 12;       // 12 or 13
  int TLSVersionMax = 0;        // 0: the newest
  std::vector<PullFilter> PullFilters;
  // "route-nopull": pushed DNS servers are not followed either.
  bool RouteNoPull = false;
  // "dhcp-option DNS" and "dns server N address": the servers to ask when
  // the server pushes none.
  std::vector<std::string> DNS;
  std::string Auth = "SHA1";
  int64_t Fragment = 0;
  int64_t MSSFix = 0;
  bool CompLZO = false;
  // "compress [stub|stub-v2|lzo|lz4|lz4-v2]": the framing from the start,
  // until the server pushes another.
  std::optional<CompFraming> Compress;
  std::string VerifyNamePrefix;
  // Key renegotiation started by this client: "reneg-sec max [min]" (a
  // random moment between the two after a key comes into use; 0: never),
  // and "reneg-bytes" / "reneg-pkts" through one key (0: no limit).
  int64_t RenegSec = 3600;
  int64_t RenegSecMin = 3600;
  int64_t RenegBytes = 0;
  int64_t RenegPackets = 0;
  // "hand-window": how long a new key may take; "tran-window": how long the
  // old key still decrypts once the new one carries the traffic (OpenVPN's
  // own default is an hour from the start; packets of the old key stop
  // within moments of the switch, so a minute is plenty).
  int64_t HandWindow = 60;
  int64_t TranWindow = 60;
  std::string Username;
  std::string Password;
  // "auth-user-pass": the server checks a user name and password (the
  // definition's); "setenv CLIENT_CERT 0": it asks for no certificate.
  // Either lets a profile go without <cert> and <key>.
  bool AuthUserPass = false;
  // An inline <auth-user-pass> block's login, used when the definition
  // gives none.
  std::string InlineUsername;
  std::string InlinePassword;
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
  // "peer-fingerprint" (a line, or a block of one a line): the SHA-256
  // digests of the server certificates trusted. Without <ca> they stand
  // in for it (a self-signed server); with it, both must hold.
  std::vector<std::array<uint8_t, 32>> PeerFingerprints;
};

base::Result<Config> ParseOVPN(std::string_view profile);
base::Result<StaticKey> ParseStaticKey(std::string_view block);
base::Result<TlsCryptV2Key> ParseTlsCryptV2ClientKey(std::string_view block);

}  // namespace ovpn
