// The records that cross the boundary to the parent application: a proxy's
// definition (`Spec`), its state record (`Status`), and the error codes.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base { class JsonWriter; }

namespace engine {

struct WireGuardSpec {
  std::string PrivateKey;
  std::string Address;
  std::optional<std::vector<std::string>> DNS;  // absent (null) differs from empty
  int64_t MTU = 0;
  std::string PeerPublicKey;
  std::string PresharedKey;
  std::string Endpoint;
  int64_t Keepalive = 0;
  bool operator==(const WireGuardSpec&) const = default;
};

struct OpenVPNSpec {
  std::string Profile;
  std::string Username;
  std::string Password;
  std::string Remote;
  int64_t Port = 0;
  bool operator==(const OpenVPNSpec&) const = default;
};

struct Spec {
  std::string Listen;
  std::string User;
  std::string Pass;
  std::string Type;
  int64_t Idle = 0;
  std::optional<WireGuardSpec> WireGuard;
  std::optional<OpenVPNSpec> OpenVPN;
  bool operator==(const Spec&) const = default;
};

// A proxy's state; its JSON form is StateName's.
// None only in the empty record (of no proxy).
enum class State { None, Idle, Connecting, Up, Reconnecting, Error };
// "", "idle", "connecting", "up", "reconnecting", "error".
std::string_view StateName(State s);
std::ostream& operator<<(std::ostream& os, State s);

struct Status {
  std::string ID;
  std::string Listen;
  engine::State State = engine::State::None;
  std::string Code;
  std::string Error;
  int64_t Since = 0;       // Unix milliseconds
  int64_t LastActive = 0;  // Unix seconds
  int64_t LastUsed = 0;    // Unix milliseconds
  uint64_t RX = 0;
  uint64_t TX = 0;
  int64_t Conns = 0;
  int64_t Open = 0;
  int64_t Reconnects = 0;
  bool operator==(const Status&) const = default;
};

// Serialises the record in field order (JSON of the API and events).
void WriteSpec(base::JsonWriter& w, const Spec& s);
void WriteStatus(base::JsonWriter& w, const Status& s);
std::string StatusJSON(const Status& s);

// The definition as JSON with its secrets blanked, for logging.
std::string MarshalSpec(const Spec& s);

// Decodes the first JSON value of `body` into a Spec: keys match fields
// without regard to case (exact match preferred), a key that matches no
// field at any depth is an error, and whatever follows the value is ignored.
base::Result<Spec> DecodeSpec(std::string_view body);

// The stable code for an error: "AUTH_FAILED", "TIMEOUT", "PORT_BUSY",
// "CONFIG", "START_FAILED", or "" for no error.
std::string ErrorCode(const base::Error& err);

}  // namespace engine
