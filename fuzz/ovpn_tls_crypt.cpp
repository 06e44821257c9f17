// Datagrams through the tls-crypt wrapper into DecodeControl. Odd first
// byte: the rest is a datagram as it arrives (the tag stops almost all of
// them). Even: the rest is a body that the server's side seals first, so
// that the decoder behind the tag sees every shape; what decodes must
// encode back to the same body.
#include <cstring>
#include <vector>

#include "ovpn/packet.h"
#include "ovpn/tls_crypt.h"

namespace {

ovpn::StaticKey Key() {
  ovpn::StaticKey k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i * 29 + 7);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const ovpn::StaticKey key = Key();
  ovpn::TlsCrypt client(key, 1);
  if (data[0] & 1) {
    (void)ovpn::DecodeControl({data + 1, size - 1}, &client);
    return 0;
  }
  ovpn::TlsCrypt server(key, 2, true);
  constexpr size_t kWrapped = ovpn::ControlWrap::kHeader + ovpn::TlsCrypt::kIdBlock + ovpn::TlsCrypt::kTag;
  std::vector<uint8_t> d(kWrapped + size - 1);
  d[0] = static_cast<uint8_t>(ovpn::P_CONTROL_V1 << 3);
  std::memcpy(d.data() + kWrapped, data + 1, size - 1);
  server.Seal(d);
  auto p = ovpn::DecodeControl(d, &client);
  if (!p) return 0;
  // Decoded, it encodes back to the body it came from.
  ovpn::TlsCrypt again(key, 2, true);
  auto e = p->Encode(&again);
  auto q = ovpn::DecodeControl(e, &client);
  if (!q || q->payload != p->payload || q->acks != p->acks || q->msgID != p->msgID) __builtin_trap();
  return 0;
}
