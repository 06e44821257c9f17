#include "ovpn/packet.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace ovpn {

namespace {

constexpr size_t kHeader = ControlWrap::kHeader;  // opcode/key id, session id
constexpr size_t kMaxAcks = 255;

using base::LoadBE32;
using base::StoreBE32;

}  // namespace

size_t ControlPacket::EncodedSize(const ControlWrap* wrap) const {
  const size_t n = std::min(acks.size(), kMaxAcks);
  size_t len = kHeader + 1 + 4 * n + (n > 0 ? 8 : 0) + (op != P_ACK_V1 ? 4 : 0) + payload.size();
  if (wrap) len += wrap->Overhead() + wrap->Trailer(op);
  return len;
}

size_t ControlPacket::EncodeInto(std::span<uint8_t> out, ControlWrap* wrap) const {
  const size_t len = EncodedSize(wrap);
  if (out.size() < len) return 0;
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>((op << 3) | (keyID & 7));
  std::memcpy(p + 1, sessionID.data(), sessionID.size());

  // A longer list would not fit the one-byte count; the rest are
  // acknowledged by a later packet rather than corrupting this one.
  const size_t n = std::min(acks.size(), kMaxAcks);
  const size_t bodyAt = kHeader + (wrap ? wrap->Overhead() : 0);
  uint8_t* b = p + bodyAt;
  *b++ = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; i++, b += 4) StoreBE32(b, acks[i]);
  if (n > 0) {
    std::memcpy(b, remoteSession.data(), remoteSession.size());
    b += remoteSession.size();
  }
  if (op != P_ACK_V1) {
    StoreBE32(b, msgID);
    b += 4;
  }
  if (!payload.empty()) std::memcpy(b, payload.data(), payload.size());

  if (wrap) {
    const size_t trailer = wrap->Trailer(op);
    wrap->Seal(out.first(len - trailer));
    if (trailer) wrap->WriteTrailer(out.subspan(len - trailer, trailer));
  }
  return len;
}

std::vector<uint8_t> ControlPacket::Encode(ControlWrap* wrap) const {
  std::vector<uint8_t> out(EncodedSize(wrap));
  EncodeInto(out, wrap);
  return out;
}

base::Result<ControlPacket> DecodeControl(std::span<const uint8_t> d, const ControlWrap* wrap) {
  if (d.size() < kHeader) return base::Error::New("short control packet");
  ControlPacket p;
  p.op = d[0] >> 3;
  p.keyID = d[0] & 7;
  std::memcpy(p.sessionID.data(), d.data() + 1, p.sessionID.size());

  std::span<const uint8_t> body = d.subspan(kHeader);
  // Lives while the body is read: an encrypting wrapper's body is in it.
  ControlWrap::Opened opened;
  if (wrap) {
    auto o = wrap->Open(d);
    if (!o) return o.error();
    opened = std::move(*o);
    p.authPID = opened.pid;
    p.authTime = opened.time;
    body = opened.body;
  }

  if (body.empty()) return base::Error::New("short control packet");
  const size_t n = body[0];
  body = body.subspan(1);
  if (4 * n > body.size()) return base::Error::New("short ack array");
  p.acks.resize(n);
  for (size_t i = 0; i < n; i++) p.acks[i] = LoadBE32(body.data() + 4 * i);
  body = body.subspan(4 * n);
  if (n > 0) {
    if (body.size() < 8) return base::Error::New("short remote session id");
    std::memcpy(p.remoteSession.data(), body.data(), 8);
    body = body.subspan(8);
  }
  if (p.op != P_ACK_V1) {
    if (body.size() < 4) return base::Error::New("short message id");
    p.msgID = LoadBE32(body.data());
    body = body.subspan(4);
  }
  p.payload.assign(body.begin(), body.end());
  return p;
}

}  // namespace ovpn
