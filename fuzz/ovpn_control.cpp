// Datagrams into DecodeControl (and a plain one's payload into the
// early-negotiation TLVs of a server's reset). The first byte picks the tls-auth setting:
// bits 0..1 none or key direction -1, 0 or 1; bits 2..3 the digest. The rest
// is the datagram. The key is the one of the tls-auth fixtures, so datagrams
// captured from openvpn reach the checks behind the HMAC.
#include <cstring>
#include <string_view>

#include "ovpn/packet.h"
#include "ovpn/reliable.h"
#include "ovpn/tls_auth.h"

namespace {

ovpn::StaticKey FixtureKey() {
  static const char* hex =
      "a2dcb1fddd74cec3ac47c619f2ddf4e5abc438489ac848c527820a7eaaf9a406"
      "eae0f20a0109ed420a2829f08666832921419556453048cb697d42abeec3689c"
      "71d4a896ca2b7a8615e89b198c19eb39a49eac2c5327ee332a6156740b4777f2"
      "87b9590fa11c003df1555c3aac187ca011a73dc9492a9a368af948a7b7d92287"
      "1f0127b8b48081235fc55b7b1ce2214a1d7a91155f763d5a16a6937ef67fa228"
      "db2de982b4b52ca538b57c0fe5a3dbc4fa82f99ed95d71ee0d6dbbb87965afaf"
      "5eef724b7822d605e61b27ff2f40a666ecb671a7acf51a23053bdc1f84304e72"
      "73da9212c1774c41c9061dd692d586a84ea08e0f039c3b7196b0083e20612914";
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  ovpn::StaticKey k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return k;
}

uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// A decoded packet encodes back to the very datagram.
void checkRoundTrip(const ovpn::ControlPacket& p, std::span<const uint8_t> d, ovpn::TlsAuth* sender) {
  if (sender) {
    const size_t h = sender->size;
    sender->pid = get32(d.data() + 9 + h) - 1;
    sender->netTime = get32(d.data() + 13 + h);
  }
  auto again = p.Encode(sender);
  if (again.size() != d.size() || std::memcmp(again.data(), d.data(), d.size()) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const ovpn::StaticKey key = FixtureKey();
  static const char* digests[] = {"SHA1", "SHA256", "SHA512", "SHA1"};
  const int mode = data[0] & 3;
  const char* digest = digests[(data[0] >> 2) & 3];
  std::span<const uint8_t> d(data + 1, size - 1);

  auto plain = ovpn::DecodeControl(d, nullptr);
  if (plain.ok()) checkRoundTrip(*plain, d, nullptr);
  // A server's hard reset payload: its early-negotiation TLVs.
  if (plain.ok()) (void)ovpn::AsksForWrappedKey(plain->payload);
  if (mode == 0) return 0;

  const int64_t dir = mode - 2;  // -1, 0, 1
  auto rx = ovpn::TlsAuth::Create(key, dir, digest, 0);
  auto tx = ovpn::TlsAuth::Create(key, dir == -1 ? -1 : 1 - dir, digest, 0);
  if (!rx.ok() || !tx.ok()) __builtin_trap();
  auto got = ovpn::DecodeControl(d, &**rx);
  if (got.ok()) checkRoundTrip(*got, d, &**tx);
  const size_t h = (*rx)->size;
  if (d.size() < 9 + h + 8) {
    if (got.ok() || got.error().Message() != "short control packet") __builtin_trap();
  } else if (got.ok() || !got.error().Is(ovpn::ErrHMACMismatch())) {
    // Behind a valid HMAC the body meets the same checks as without tls-auth.
    std::vector<uint8_t> bare(d.begin(), d.begin() + 9);
    bare.insert(bare.end(), d.begin() + 9 + h + 8, d.end());
    auto same = ovpn::DecodeControl(bare, nullptr);
    if (same.ok() != got.ok()) __builtin_trap();
    if (!same.ok() && same.error().Message() != got.error().Message()) __builtin_trap();
  }
  return 0;
}
