// One key of a session, by key id: its reliable control channel and the
// TLS session over it, the key exchange, and once derived, its data
// channel (with its own packet ids and replay window). A session holds the
// key in use, and during a renegotiation the next beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/wipe.h"
#include "ovpn/data.h"
#include "ovpn/keys.h"
#include "ovpn/reliable.h"
#include "ovpn/tls.h"
#include "ovpn/trial_decrypt.h"

namespace ovpn {

struct KeyState {
  uint8_t keyID = 0;
  // When its reset went out (or came in); and for the key before, when it
  // stops decrypting.
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point retireAt{};
  // The server sends with this key: it has the key in use, so it decrypts
  // with it too, whether or not its acknowledgement of our key message has
  // come through.
  bool serverSends = false;
  std::optional<ReliableChannel> channel;
  std::unique_ptr<TlsClient> tls;
  // The TLS session failed after the key came into use: no more control
  // messages on it, while its data channel goes on.
  bool tlsClosed = false;
  // Plaintext from the server not yet taken apart; bytes before `scanned`
  // hold no zero byte.
  base::SecretBytes plain;  // a push reply may carry an auth-token
  size_t scanned = 0;
  std::optional<KeySource> clientKey;
  std::optional<KeySource> serverKey;
  std::optional<DataChannel> data;
  // Kept until the first data packet opens or fails, for the log.
  std::unique_ptr<TrialDecrypt> trial;
};

}  // namespace ovpn
