/*
 * Turns definitions and statuses into JSON, reads a definition back strictly, and reduces errors
 * to short codes. Decoding parses the whole text into a tree first; a Decoder then walks it,
 * filling fields through callbacks chosen by key and keeping the first error, so the caller gets
 * either a filled Spec or an error. The codes are more than display text: the engine stores them
 * with a proxy's state, and its supervisor stops reconnecting on one of them.
 */
#include "engine/spec.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <ostream>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace engine {

using base::JsonValue;
using base::JsonWriter;

// Secrets are written as they stand; MarshalSpec clears them beforehand. Empty or zero top-level
// fields are left out, except listen and type, while the nested records write theirs even when
// empty, apart from the port.
void WriteSpec(JsonWriter& w, const Spec& s) {
  w.BeginObject();
  w.Key("listen").String(s.Listen);
  if (!s.User.empty()) w.Key("user").String(s.User);
  if (!s.Pass.empty()) w.Key("pass").String(s.Pass);
  w.Key("type").String(s.Type);
  if (s.Idle != 0) w.Key("idle").Int(s.Idle);
  if (s.WireGuard) {
    const auto& g = *s.WireGuard;
    w.Key("wireguard").BeginObject();
    w.Key("privateKey").String(g.PrivateKey);
    w.Key("address").String(g.Address);
    w.Key("dns");
    // A missing list is written as null and an empty one as an empty array; List reads them back
    // as the same two cases.
    if (g.DNS) {
      w.BeginArray();
      for (const auto& d : *g.DNS) w.String(d);
      w.EndArray();
    } else {
      w.Null();
    }
    w.Key("mtu").Int(g.MTU);
    w.Key("peerPublicKey").String(g.PeerPublicKey);
    w.Key("presharedKey").String(g.PresharedKey);
    w.Key("endpoint").String(g.Endpoint);
    w.Key("keepalive").Int(g.Keepalive);
    w.EndObject();
  }
  if (s.OpenVPN) {
    const auto& o = *s.OpenVPN;
    w.Key("openvpn").BeginObject();
    w.Key("profile").String(o.Profile);
    w.Key("username").String(o.Username);
    w.Key("password").String(o.Password);
    w.Key("remote").String(o.Remote);
    if (o.Port != 0) w.Key("port").Int(o.Port);
    w.EndObject();
  }
  w.EndObject();
}

std::string_view StateName(State s) {
  // There is no default case, so a compiler that checks enum switches can point out a state added
  // without a name. The last return serves values outside the enum.
  switch (s) {
    case State::None: return "";
    case State::Idle: return "idle";
    case State::Connecting: return "connecting";
    case State::Up: return "up";
    case State::Reconnecting: return "reconnecting";
    case State::Error: return "error";
  }
  return "";
}

std::ostream& operator<<(std::ostream& os, State s) { return os << StateName(s); }

void WriteStatus(JsonWriter& w, const Status& s) {
  w.BeginObject();
  w.Key("id").String(s.ID);
  w.Key("listen").String(s.Listen);
  w.Key("state").String(StateName(s.State));
  // Code and error appear when they are not empty; the numbers below are written even when zero.
  if (!s.Code.empty()) w.Key("code").String(s.Code);
  if (!s.Error.empty()) w.Key("error").String(s.Error);
  w.Key("since").Int(s.Since);
  w.Key("lastActive").Int(s.LastActive);
  w.Key("lastUsed").Int(s.LastUsed);
  w.Key("rx").Uint(s.RX);
  w.Key("tx").Uint(s.TX);
  w.Key("conns").Int(s.Conns);
  w.Key("open").Int(s.Open);
  w.Key("reconnects").Int(s.Reconnects);
  w.EndObject();
}

std::string StatusJSON(const Status& s) {
  JsonWriter w;
  WriteStatus(w, s);
  return w.Take();
}

std::string MarshalSpec(const Spec& in) {
  // Works on a copy, so the caller's definition keeps its secrets. A cleared Pass disappears from
  // the output, while a cleared PrivateKey stays as an empty string. User, the peer's public key
  // and the endpoint are kept.
  Spec s = in;
  s.Pass.clear();
  if (s.WireGuard) {
    s.WireGuard->PrivateKey.clear();
    s.WireGuard->PresharedKey.clear();
  }
  if (s.OpenVPN) {
    s.OpenVPN->Profile.clear();
    s.OpenVPN->Username.clear();
    s.OpenVPN->Password.clear();
  }
  JsonWriter w;
  WriteSpec(w, s);
  return w.Take();
}

// ---- Strict decoding -------------------------------------------------------

namespace {

// Case-insensitive comparison as the parent's JSON library does it: ASCII
// letters fold, and so do the two non-ASCII letters that fold into ASCII
// (U+017F long s, U+212A Kelvin sign).
bool EqualFold(std::string_view key, std::string_view name) {
  // Two positions are needed, since a folded letter may take more bytes in the key than in the
  // name: "listen" spelt with a long s has 7 bytes and matches the 6 of the plain name.
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    char n = static_cast<char>(std::tolower(static_cast<unsigned char>(name[j])));
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (std::tolower(c) != n) return false;
      i++;
    } else if (key.substr(i, 2) == "\xC5\xBF" && n == 's') {
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && n == 'k') {
      i += 3;
    } else {
      return false;
    }
    j++;
  }
  // Both must be used up: "list" agrees with the start of "listen" but does not match it.
  return i == key.size() && j == name.size();
}

// Walks a parsed tree and fills a Spec. An error is recorded and the walk goes on, so the methods
// return nothing and the caller must read first at the end.
class Decoder {
 public:
  base::Error first;  // the first error in document order wins

  void Save(base::Error e) {
    if (!first) first = std::move(e);
  }

  void TypeError(const std::string& value, const std::string& strct, const std::string& path,
                 const std::string& type) {
    // An idle of 1.5 gives: json: cannot unmarshal number 1.5 into Go struct field Spec.idle of
    // type int.
    Save(base::Error::New("json: cannot unmarshal " + value + " into Go struct field " + strct + "." + path +
                          " of type " + type));
  }

  void String(const JsonValue& v, std::string& out, const std::string& strct, const std::string& path) {
    // Null leaves the field as it was, which in a fresh Spec is its default.
    if (v.kind == JsonValue::Kind::Null) return;
    if (v.kind != JsonValue::Kind::String) return TypeError(base::JsonKindName(v.kind), strct, path, "string");
    out = v.text;
  }

  void Int(const JsonValue& v, int64_t& out, const std::string& strct, const std::string& path) {
    if (v.kind == JsonValue::Kind::Null) return;
    if (v.kind != JsonValue::Kind::Number) return TypeError(base::JsonKindName(v.kind), strct, path, "int");
    int64_t x = 0;
    auto* b = v.text.data();
    auto* e = b + v.text.size();
    // The parse stops at the first character that cannot belong to an integer, so the end is
    // checked too: 1.5 and 1e3 are refused, as is 9223372036854775808, one past the largest int64.
    // A refused number leaves the field untouched.
    auto [p, ec] = std::from_chars(b, e, x);
    if (ec != std::errc() || p != e) return TypeError("number " + v.text, strct, path, "int");
    out = x;
  }

  using Field = std::pair<const char*, std::function<void(const JsonValue&)>>;

  // Matches each key to a field, exact match first, then folded.
  void Object(const JsonValue& v, const std::vector<Field>& fields) {
    for (const auto& [key, value] : v.members) {
      // Members are applied in order, so when two match the same field, such as "idle" and "IDLE",
      // the later value overwrites the earlier.
      const Field* hit = nullptr;
      for (const auto& f : fields)
        if (key == f.first) { hit = &f; break; }
      if (!hit)
        for (const auto& f : fields)
          if (EqualFold(key, f.first)) { hit = &f; break; }
      if (!hit) {
        Save(base::Error::New("json: unknown field " + base::Quote(key)));
        continue;
      }
      hit->second(value);
    }
  }

  void WireGuard(const JsonValue& v, std::optional<WireGuardSpec>& out) {
    if (v.kind == JsonValue::Kind::Null) { out.reset(); return; }
    if (v.kind != JsonValue::Kind::Object)
      return TypeError(base::JsonKindName(v.kind), "Spec", "wireguard", "engine.WireGuardSpec");
    // A record already there is kept, so a second member for it adds to the fields of the first
    // instead of clearing them.
    if (!out) out.emplace();
    auto& g = *out;
    const std::string S = "WireGuardSpec";
    // The callbacks refer to locals of this method, which holds because Object runs them before it
    // returns.
    Object(v, {
        {"privateKey", [&](const JsonValue& x) { String(x, g.PrivateKey, S, "wireguard.privateKey"); }},
        {"address", [&](const JsonValue& x) { String(x, g.Address, S, "wireguard.address"); }},
        {"dns", [&](const JsonValue& x) { List(x, g.DNS, S, "wireguard.dns"); }},
        {"mtu", [&](const JsonValue& x) { Int(x, g.MTU, S, "wireguard.mtu"); }},
        {"peerPublicKey", [&](const JsonValue& x) { String(x, g.PeerPublicKey, S, "wireguard.peerPublicKey"); }},
        {"presharedKey", [&](const JsonValue& x) { String(x, g.PresharedKey, S, "wireguard.presharedKey"); }},
        {"endpoint", [&](const JsonValue& x) { String(x, g.Endpoint, S, "wireguard.endpoint"); }},
        {"keepalive", [&](const JsonValue& x) { Int(x, g.Keepalive, S, "wireguard.keepalive"); }},
    });
  }

  void List(const JsonValue& v, std::optional<std::vector<std::string>>& out, const std::string& strct,
            const std::string& path) {
    if (v.kind == JsonValue::Kind::Null) { out.reset(); return; }
    if (v.kind != JsonValue::Kind::Array)
      return TypeError(base::JsonKindName(v.kind), strct, path, "[]string");
    // Unlike a record, a list starts afresh. A null item leaves its new string empty, so ["a",
    // null] gives two entries.
    out.emplace();
    for (const auto& item : v.items) {
      out->emplace_back();
      String(item, out->back(), strct, path);
    }
  }

  void OpenVPN(const JsonValue& v, std::optional<OpenVPNSpec>& out) {
    if (v.kind == JsonValue::Kind::Null) { out.reset(); return; }
    if (v.kind != JsonValue::Kind::Object)
      return TypeError(base::JsonKindName(v.kind), "Spec", "openvpn", "engine.OpenVPNSpec");
    if (!out) out.emplace();
    auto& o = *out;
    const std::string S = "OpenVPNSpec";
    Object(v, {
        {"profile", [&](const JsonValue& x) { String(x, o.Profile, S, "openvpn.profile"); }},
        {"username", [&](const JsonValue& x) { String(x, o.Username, S, "openvpn.username"); }},
        {"password", [&](const JsonValue& x) { String(x, o.Password, S, "openvpn.password"); }},
        {"remote", [&](const JsonValue& x) { String(x, o.Remote, S, "openvpn.remote"); }},
        {"port", [&](const JsonValue& x) { Int(x, o.Port, S, "openvpn.port"); }},
    });
  }

  void Top(const JsonValue& v, Spec& s) {
    // A body of null is accepted and leaves the Spec at its defaults.
    if (v.kind == JsonValue::Kind::Null) return;
    if (v.kind != JsonValue::Kind::Object)
      return Save(base::Error::New(std::string("json: cannot unmarshal ") + base::JsonKindName(v.kind) +
                                   " into Go value of type engine.Spec"));
    const std::string S = "Spec";
    Object(v, {
        {"listen", [&](const JsonValue& x) { String(x, s.Listen, S, "listen"); }},
        {"user", [&](const JsonValue& x) { String(x, s.User, S, "user"); }},
        {"pass", [&](const JsonValue& x) { String(x, s.Pass, S, "pass"); }},
        {"type", [&](const JsonValue& x) { String(x, s.Type, S, "type"); }},
        {"idle", [&](const JsonValue& x) { Int(x, s.Idle, S, "idle"); }},
        {"wireguard", [&](const JsonValue& x) { WireGuard(x, s.WireGuard); }},
        {"openvpn", [&](const JsonValue& x) { OpenVPN(x, s.OpenVPN); }},
    });
  }
};

}  // namespace

base::Result<Spec> DecodeSpec(std::string_view body) {
  auto v = base::ReadJson(body);
  if (!v) return v.error();
  Spec s;
  // Names and kinds of fields are checked here, not their meaning: a missing or unknown tunnel
  // type decodes well and is refused later by Engine::start.
  Decoder d;
  d.Top(*v, s);
  if (d.first) return d.first;
  return s;
}

// ---- Error codes -----------------------------------------------------------

std::string ErrorCode(const base::Error& err) {
  // No error gives no code, which WriteStatus then leaves out.
  if (!err) return "";
  // A refused login stops reconnection, whatever wraps it.
  if (err.Is(base::ErrAuthFailed())) return "AUTH_FAILED";
  // An error this engine made says what it is; the user's own text inside it
  // (a host name, a tunnel type) must not decide.
  switch (err.Kind()) {
    case base::ErrorKind::Config: return "CONFIG";
    case base::ErrorKind::PortBusy: return "PORT_BUSY";
    case base::ErrorKind::Timeout: return "TIMEOUT";
    case base::ErrorKind::AuthFailed: return "AUTH_FAILED";
    case base::ErrorKind::StartFailed:
    case base::ErrorKind::ServerRefused: return "START_FAILED";
    case base::ErrorKind::Unknown: break;
  }
  // Errors of unknown kind follow the text rules.
  if (err.Is(base::ErrStoppedAnswering())) return "TIMEOUT";
  const std::string& t = err.Message();
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  // The text tests are case-sensitive and the first match decides: "handshake failed: bad key" is
  // TIMEOUT, not CONFIG.
  if (err.Is(base::ErrDeadlineExceeded()) || has("handshake")) return "TIMEOUT";
  // "Only one usage" and the access-permissions wording are how Windows reports a port that is
  // taken or reserved.
  if (has("bind") || has("address already in use") || has("Only one usage") ||
      has("forbidden by its access permissions"))
    return "PORT_BUSY";
  // The colon in "address:" keeps a plain mention of an address from counting as a configuration
  // error: "no such address" gives START_FAILED.
  if (!has("key") && !has("profile") && !has("address:")) return "START_FAILED";
  return "CONFIG";
}

}  // namespace engine
