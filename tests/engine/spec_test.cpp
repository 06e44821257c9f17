/*
 * Checks three text contracts of the engine: the short code an error is turned into, the JSON a
 * Spec is written to and read from, and the JSON of a Status. Error codes are tested in two
 * halves, first errors whose kind settles the code, then errors without a known kind, where the
 * message text settles it. The Spec tests are not a round trip, since writing blanks or drops
 * secrets that reading accepts. Output and messages are mostly compared as whole strings, so a
 * change in field order or wording fails here.
 */
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "engine/spec.h"
#include "base/net.h"
#include "engine/engine.h"
#include "netstack/netstack.h"
#include "tunnel/wireguard.h"

namespace {

namespace asio = boost::asio;
using base::Error;
using engine::DecodeSpec;
using engine::ErrorCode;
using engine::Spec;

// Several messages contain words that the text rules of the next test react to, such as "bind"
// inside "binder.example.net". A code taken from the text would then differ from the expected one.
// The wrapped cases also show that a prefix keeps the inner kind, and that an authentication
// failure still gives AUTH_FAILED when the wrapper sets Config.
TEST(ErrorCode, ErrorsTheEngineMakesCarryTheirKindWhateverTheyQuote) {
  asio::io_context ioc;
  auto ex = ioc.get_executor();
  // Port 0 lets the system pick a free port, and the acceptor keeps it until the test ends. The
  // first case listens on that same endpoint, so it collides without relying on a fixed port
  // number. The acceptor must therefore exist before the table is built.
  base::tcp::acceptor taken(ioc, base::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Generic because the calls below return results with different value types; only the error is
  // used, so each call has to fail.
  auto code = [](const auto& r) { return ErrorCode(r.error()); };
  struct Case { const char* name; std::string got, want; };
  std::vector<Case> cases = {
      {"port taken", code(base::ListenTcp(ex, base::EndpointText(taken.local_endpoint()))), "PORT_BUSY"},
      // The user's own text names "bind" or "key": the kind decides.
      {"listen text without a port", code(base::ListenTcp(ex, "keybinder")), "START_FAILED"},
      {"listen port out of range", code(base::ListenTcp(ex, "127.0.0.1:99999")), "START_FAILED"},
      {"endpoint that does not resolve", ErrorCode(tunnel::ErrUnresolvedEndpoint("binder.example.net:51820")),
       "START_FAILED"},
      {"MTU the stack refuses", code(netstack::Stack::Create(ex, {"10.0.0.2", {}, 100})), "CONFIG"},
      {"proxy removed", ErrorCode(engine::ErrProxyRemoved()), "START_FAILED"},
      {"deadline", ErrorCode(Error::Prefix("start: ", base::ErrDeadlineExceeded())), "TIMEOUT"},
      {"stopped answering around a key text", ErrorCode(Error::Prefix("key exchange: ", base::ErrStoppedAnswering())),
       "TIMEOUT"},
      {"auth inside a handshake", ErrorCode(Error::Prefix("TLS handshake: ", base::ErrAuthFailed())), "AUTH_FAILED"},
      // A server that fails our check is no time-out, though the text says
      // "handshake": waiting would not help.
      {"server certificate refused in the handshake",
       ErrorCode(Error::Prefix("TLS handshake: ", Error::Of(base::ErrorKind::ServerRefused, "server certificate: x"))),
       "START_FAILED"},
      {"auth under a kind of its own", ErrorCode(Error::Prefix("x: ", base::ErrAuthFailed(), base::ErrorKind::Config)),
       "AUTH_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Order matters where a text matches two rules: "bind: key" must give PORT_BUSY, although "key
// exchange: short" shows that a key text alone gives CONFIG. An empty error gives an empty code,
// and a text that matches nothing falls through to START_FAILED.
TEST(ErrorCode, ErrorsOfUnknownKindFollowTheTextRulesInOrder) {
  struct Case { const char* name; Error err; std::string want; };
  std::vector<Case> cases = {
      {"none", Error(), ""},
      {"tls handshake", Error::Prefix("TLS handshake: ", Error::New("bad certificate")), "TIMEOUT"},
      {"bind before key", Error::New("bind: key"), "PORT_BUSY"},
      {"windows phrase", Error::New("Only one usage of each socket address"), "PORT_BUSY"},
      {"profile", Error::Prefix("profile: ", Error::New("no remote")), "CONFIG"},
      {"key exchange", Error::Prefix("key exchange: ", Error::New("short")), "CONFIG"},
      {"address", Error::New("address: bad prefix"), "CONFIG"},
      {"anything else", Error::New("context canceled"), "START_FAILED"},
      {"case sensitive", Error::New("Profile KEY Handshake"), "START_FAILED"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.err), c.want) << c.name;
}

Spec Full() {
  Spec s;
  s.Listen = "127.0.0.1:1080";
  s.User = "u";
  s.Pass = "p";
  s.Type = "wireguard";
  s.Idle = 300;
  // Filled by position, with several strings side by side, so swapping two string members would
  // still compile and only show up in the expected JSON below. The 0 is the MTU and the 25 the
  // keepalive.
  s.WireGuard = engine::WireGuardSpec{"priv", "10.0.0.2/32", std::vector<std::string>{"10.0.0.1"}, 0, "peer", "psk",
                                      "vpn.example:51820", 25};
  s.OpenVPN = engine::OpenVPNSpec{"client\nremote x", "name", "secret", "vpn.example", 1194};
  return s;
}

TEST(MarshalSpec, BlanksSecretsAndKeepsTheRest) {
  Spec s = Full();
  Spec before = s;
  // The top-level password disappears along with its key, while nested secrets keep their keys
  // with empty values. The OpenVPN username is blanked too, but the top-level user stays. The
  // WireGuard MTU is written even when it is 0.
  EXPECT_EQ(engine::MarshalSpec(s),
            "{\"listen\":\"127.0.0.1:1080\",\"user\":\"u\",\"type\":\"wireguard\",\"idle\":300,"
            "\"wireguard\":{\"privateKey\":\"\",\"address\":\"10.0.0.2/32\",\"dns\":[\"10.0.0.1\"],\"mtu\":0,"
            "\"peerPublicKey\":\"peer\",\"presharedKey\":\"\",\"endpoint\":\"vpn.example:51820\",\"keepalive\":25},"
            "\"openvpn\":{\"profile\":\"\",\"username\":\"\",\"password\":\"\",\"remote\":\"vpn.example\",\"port\":1194}}");
  EXPECT_EQ(s, before);  // the caller's record is untouched

  Spec bare;
  bare.Type = "openvpn";
  bare.OpenVPN = engine::OpenVPNSpec{};
  // Empty user, zero idle, zero port and the absent WireGuard record are left out, whereas listen,
  // type and remote are written even when empty.
  EXPECT_EQ(engine::MarshalSpec(bare),
            "{\"listen\":\"\",\"type\":\"openvpn\",\"openvpn\":{\"profile\":\"\",\"username\":\"\",\"password\":\"\","
            "\"remote\":\"\"}}");
  Spec emptyDns;
  emptyDns.WireGuard = engine::WireGuardSpec{};
  emptyDns.WireGuard->DNS = std::vector<std::string>{};
  // An empty DNS list and an unset one must stay distinct in the output: the first is written as
  // [], the second as null.
  EXPECT_NE(engine::MarshalSpec(emptyDns).find("\"dns\":[]"), std::string::npos);
  emptyDns.WireGuard->DNS.reset();
  EXPECT_NE(engine::MarshalSpec(emptyDns).find("\"dns\":null"), std::string::npos);
}

TEST(DecodeSpec, AcceptsCaseInsensitiveKeysAndIgnoresTrailingText) {
  // Decoding stops after the first complete value, so the malformed tail does no harm. The
  // negative idle is taken as it stands, with no range check at this stage.
  auto r = DecodeSpec(
      "{\"LISTEN\":\"127.0.0.1:1\",\"Type\":\"wireguard\",\"idle\":-5,"
      "\"wireGuard\":{\"PRIVATEKEY\":\"k\",\"dns\":[\"1.1.1.1\",null],\"mtu\":1280,\"keepalive\":null}}"
      " trailing {not json");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Listen, "127.0.0.1:1");
  EXPECT_EQ(r->Type, "wireguard");
  EXPECT_EQ(r->Idle, -5);
  ASSERT_TRUE(r->WireGuard.has_value());
  EXPECT_EQ(r->WireGuard->PrivateKey, "k");
  // A null inside the list keeps its place as an empty string instead of being dropped.
  EXPECT_EQ(r->WireGuard->DNS, (std::vector<std::string>{"1.1.1.1", ""}));
  EXPECT_EQ(r->WireGuard->MTU, 1280);
  EXPECT_FALSE(r->OpenVPN.has_value());

  // Exact match wins over a folded one, whatever the order; the last of
  // duplicate keys wins.
  auto dup = DecodeSpec("{\"type\":\"a\",\"TYPE\":\"b\",\"user\":\"x\",\"user\":\"y\"}");
  ASSERT_TRUE(dup.ok());
  // "TYPE" folds onto the same field as "type" and comes later, so its "b" replaces the "a".
  EXPECT_EQ(dup->Type, "b");
  EXPECT_EQ(dup->User, "y");
  // null keeps fields empty; a null nested record stays absent.
  auto nul = DecodeSpec("null");
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(*nul, Spec{});
  // The three escaped bytes are the Kelvin sign in UTF-8, which case folding treats as the letter
  // k. The literal is split after them because the following "ee" would otherwise be read as more
  // hex digits of the escape.
  auto kelvin = DecodeSpec("{\"\xe2\x84\xaa""eepalive\":1}");  // only nested records have keepalive
  EXPECT_FALSE(kelvin.ok());
  auto folded = DecodeSpec("{\"wireguard\":{\"\xe2\x84\xaa""eepalive\":7}}");
  ASSERT_TRUE(folded.ok());
  EXPECT_EQ(folded->WireGuard->Keepalive, 7);
}

TEST(DecodeSpec, RefusesWithTheReadersMessage) {
  struct Case { std::string body, err; };
  // Wording depends on the target: a number that does not fit an int is quoted, as in "number
  // 1.5", but a number given for a string is not. For a nested field the message names the inner
  // struct first and then the path from the top, as in WireGuardSpec.wireguard.mtu.
  std::vector<Case> cases = {
      {"", "EOF"},
      {"{\"listen\":\"x\"", "unexpected EOF"},
      {"{\"listen\":\"x\",\"foo\":1}", "json: unknown field \"foo\""},
      {"{\"wireguard\":{\"bar\":1}}", "json: unknown field \"bar\""},
      {"{\"openvpn\":{\"profile\":\"\",\"extra\":true}}", "json: unknown field \"extra\""},
      {"{\"idle\":\"30\"}", "json: cannot unmarshal string into Go struct field Spec.idle of type int"},
      {"{\"idle\":1.5}", "json: cannot unmarshal number 1.5 into Go struct field Spec.idle of type int"},
      {"{\"idle\":99999999999999999999}",
       "json: cannot unmarshal number 99999999999999999999 into Go struct field Spec.idle of type int"},
      {"{\"listen\":5}", "json: cannot unmarshal number into Go struct field Spec.listen of type string"},
      {"{\"wireguard\":{\"mtu\":\"x\"}}",
       "json: cannot unmarshal string into Go struct field WireGuardSpec.wireguard.mtu of type int"},
      {"{\"wireguard\":{\"dns\":\"1.1.1.1\"}}",
       "json: cannot unmarshal string into Go struct field WireGuardSpec.wireguard.dns of type []string"},
      {"{\"wireguard\":[]}", "json: cannot unmarshal array into Go struct field Spec.wireguard of type engine.WireGuardSpec"},
      {"[]", "json: cannot unmarshal array into Go value of type engine.Spec"},
      // the first problem in document order is the one reported
      {"{\"foo\":1,\"idle\":\"x\"}", "json: unknown field \"foo\""},
      // a syntax error anywhere beats a field error before it
      {"{\"foo\":1,\"idle\":}", "invalid character '}' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = DecodeSpec(c.body);
    // A body that decodes by mistake ends the test here, before error() is read from a successful
    // result; a wrong message only fails its own case and the loop goes on.
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().Message(), c.err) << c.body;
  }
}

TEST(Status, WritesFieldsInOrderAndLeavesOutEmptyCodeAndError) {
  engine::Status st;
  EXPECT_EQ(engine::StatusJSON(st),
            "{\"id\":\"\",\"listen\":\"\",\"state\":\"\",\"since\":0,\"lastActive\":0,\"lastUsed\":0,\"rx\":0,"
            "\"tx\":0,\"conns\":0,\"open\":0,\"reconnects\":0}");
  st.ID = "a<b";
  st.State = engine::State::Error;
  st.Code = "CONFIG";
  st.Error = "x & y";
  // The largest unsigned 64-bit value, 2^64 - 1. A signed type could not hold it and a double
  // would round it up to 2^64, so the exact digits show that the counter is written as an unsigned
  // integer.
  st.RX = 18446744073709551615ULL;
  EXPECT_EQ(engine::StatusJSON(st),
            "{\"id\":\"a\\u003cb\",\"listen\":\"\",\"state\":\"error\",\"code\":\"CONFIG\",\"error\":\"x \\u0026 y\","
            "\"since\":0,\"lastActive\":0,\"lastUsed\":0,\"rx\":18446744073709551615,\"tx\":0,\"conns\":0,"
            "\"open\":0,\"reconnects\":0}");
}

}  // namespace
