// Key method 2: the key messages client and server exchange inside TLS, and
// the derivation of the data channel's key block from them with the TLS 1.0
// pseudo-random function.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/error.h"
#include "ovpn/config.h"
#include "ovpn/protocol.h"

namespace ovpn {

// One side's random material. Overwritten when it goes away.
struct KeySource {
  std::array<uint8_t, 48> preMaster{};  // the client's only; zero in the server's record
  std::array<uint8_t, 32> random1{};    // seeds the master secret
  std::array<uint8_t, 32> random2{};    // seeds the key expansion

  KeySource() = default;
  KeySource(const KeySource&) = default;
  KeySource& operator=(const KeySource&) = default;
  ~KeySource();

  // Fresh random material for the client.
  static base::Result<KeySource> Create();
};

// The client's options string, as the profile describes the tunnel.
std::string OptionsString(const Config& cfg);
// The peer-information lines, each ended by a line feed; the ciphers
// offered are the profile's.
std::string PeerInfo(const Config& cfg = {});

// The client's key message. Each text goes in a 16-bit length field, so one
// of 65535 bytes or more is refused. The message holds the password and the
// pre-master secret: the caller overwrites it once it is sent.
base::Result<std::vector<uint8_t>> ClientKeyMessage(const KeySource& ks, std::string_view options,
                                                    std::string_view username, std::string_view password,
                                                    std::string_view info);

struct ServerKeyMessage {
  std::optional<KeySource> source;  // none while the message is incomplete
  std::string options;
  size_t consumed = 0;  // 0 while incomplete
};

// Reads the server's key message from the start of its plaintext so far.
base::Result<ServerKeyMessage> ParseServerKeyMessage(std::span<const uint8_t> plaintext);

// P_hash of RFC 2246 with the given digest.
std::vector<uint8_t> PHash(const EVP_MD* hash, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                           size_t n);
// The TLS 1.0 PRF: P_MD5 over the secret's first half XOR P_SHA1 over its last.
std::vector<uint8_t> Prf10(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
                           size_t n);

// The four 64-byte slots the data channel keys from, and the whole block.
// Overwritten when it goes away.
struct DataKeys {
  KeySlots slots{};
  std::array<uint8_t, 256> block{};

  DataKeys() = default;
  DataKeys(const DataKeys&) = default;
  DataKeys& operator=(const DataKeys&) = default;
  ~DataKeys();
};

DataKeys DeriveDataKeys(const KeySource& client, const KeySource& server, std::span<const uint8_t, 8> clientSession,
                        std::span<const uint8_t, 8> serverSession);

// The label of the TLS exporter that replaces the PRF when the server
// agrees ("key-derivation tls-ekm"): the whole key block comes from it.
inline constexpr std::string_view kEkmLabel = "EXPORTER-OpenVPN-datakeys";
// The slots of a key block, however it was made.
DataKeys DataKeysFromBlock(std::span<const uint8_t, 256> block);

}  // namespace ovpn
