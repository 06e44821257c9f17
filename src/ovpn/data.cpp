#include "ovpn/data.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"

namespace ovpn {

namespace {

// The header length of a received packet, from its own opcode.
inline size_t HeaderLen(uint8_t first) { return (first >> 3) == P_DATA_V2 ? 4 : 1; }

const base::Error& ErrSealBuffer() {
  static const base::Error e = base::Error::New("data packet buffer too small");
  return e;
}
const base::Error& ErrCipher() {
  static const base::Error e = base::Error::New("AES-GCM failed");
  return e;
}

DataChannel::Received Nothing() { return DataChannel::Received(std::optional<std::span<uint8_t>>()); }
DataChannel::Received Got(std::span<uint8_t> s) { return DataChannel::Received(std::optional<std::span<uint8_t>>(s)); }

}  // namespace

const base::Error& ErrShortDataPacket() {
  static const base::Error e = base::Error::New("short data packet");
  return e;
}
const base::Error& ErrDecrypt() {
  static const base::Error e = base::Error::New("cipher: message authentication failed");
  return e;
}
const base::Error& ErrShortFragmentHeader() {
  static const base::Error e = base::Error::New("short fragment header");
  return e;
}
const base::Error& ErrPacketIDsExhausted() {
  static const base::Error e = base::Error::New("packet ids exhausted");
  return e;
}

std::vector<uint8_t> Framed::Bytes() const {
  std::vector<uint8_t> v(prefix.begin(), prefix.begin() + prefixLen);
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

DataChannel::DataChannel(DataChannel&&) noexcept = default;
DataChannel& DataChannel::operator=(DataChannel&&) noexcept = default;
DataChannel::~DataChannel() = default;

base::Result<DataChannel> DataChannel::Create(std::string_view cipher, uint8_t keyID, int64_t peerID, bool compLZO,
                                         int64_t fragment, const KeySlots& slots, std::string_view auth) {
  if (!IsDataCipher(cipher))
    return base::Error::New(fmt::format("data cipher {} is not supported ({})", cipher, kDataCiphers));
  auto c = DataCipher::Create(cipher, auth, slots);
  if (!c) return c.error();
  // A fragment's datagram stays within the setting whatever the cipher
  // adds beyond an AEAD's packet id and tag (an HMAC, an IV, padding).
  size_t padding = 0;
  for (size_t n = 0; n < 16; n++) padding = std::max(padding, (*c)->Padding(n));
  const int64_t extra = int64_t((*c)->Overhead() + padding) - int64_t(4 + kTagSize);
  if (fragment > 0 && fragment - extra < kMinFragment)
    return base::Error::New(fmt::format("fragment {} is too small (at least {})", fragment, kMinFragment + extra));

  DataChannel d;
  keyID &= 7;
  if (peerID < 0) {
    d.header_[0] = static_cast<uint8_t>(P_DATA_V1 << 3 | keyID);
    d.headerLen_ = 1;
  } else {
    base::StoreBE32(d.header_.data(), uint32_t(P_DATA_V2 << 3 | keyID) << 24 | (uint32_t(peerID) & 0xFFFFFF));
    d.headerLen_ = 4;
  }
  d.cipher_ = std::move(*c);
  d.cipherName_ = cipher;
  d.authName_ = auth;
  d.peerID_ = peerID;
  d.framing_ = compLZO ? CompFraming::LZO : CompFraming::None;
  d.fragment_ = fragment > 0 ? fragment : 0;
  if (d.fragment_ > 0) {
    d.fragBody_ = FragmentBody(d.fragment_ - extra);
    d.fragWhole_ = size_t(d.fragment_ - extra - kFragOverhead);
  }
  return d;
}

base::Result<DataChannel> DataChannel::Rekeyed(uint8_t keyID, const KeySlots& slots) const {
  auto d = Create(cipherName_, keyID, peerID_, false, fragment_, slots, authName_);
  if (!d) return d;
  d->framing_ = framing_;
  d->decompressLimit_ = decompressLimit_;
  return d;
}

base::Result<FrameList> DataChannel::Frame(std::span<const uint8_t> ip) {
  FrameList list;
  auto c = CompFrame(framing_, ip, rearranged_);
  ip = c.content;
  const size_t comp = c.hasByte ? 1 : 0;
  const size_t content = comp + ip.size();
  if (fragment_ <= 0 || content <= fragWhole_) {
    Framed& f = list.Add();
    if (fragment_ > 0) f.prefixLen = 4;  // a whole packet: header 0
    if (comp) f.prefix[f.prefixLen++] = c.byte;
    f.body = ip;
    return list;
  }
  const size_t count = (content + fragBody_ - 1) / fragBody_;
  if (count > FrameList::kMax)
    return base::Error::New(fmt::format("packet of {} bytes needs more than {} fragments of {} bytes", ip.size(),
                                        FrameList::kMax, fragBody_));
  const uint32_t seq = ++fragSeq_;
  for (size_t i = 0; i < count; i++) {
    // The piece [start, end) of the content, whose byte 0 is the comp-lzo byte when set.
    const size_t start = i * fragBody_, end = std::min(content, start + fragBody_);
    Framed& f = list.Add();
    base::StoreBE32(f.prefix.data(), FragmentHeader(seq, i, count, fragBody_));
    f.prefixLen = 4;
    size_t from = start;
    if (i == 0 && comp) {
      f.prefix[f.prefixLen++] = c.byte;
      from = 1;
    }
    f.body = ip.subspan(from - comp, end - from);
  }
  return list;
}

base::Result<size_t> DataChannel::Seal(std::span<const uint8_t> framed, std::span<uint8_t> out) {
  Framed f;
  f.body = framed;
  return Seal(f, out);
}

base::Result<size_t> DataChannel::Seal(const Framed& f, std::span<uint8_t> out) {
  const size_t h = headerLen_, total = SealedSize(f);
  if (out.size() < total) return ErrSealBuffer();
  if (packetID_ == UINT32_MAX) return ErrPacketIDsExhausted();
  const uint32_t id = ++packetID_;
  std::memcpy(out.data(), header_.data(), h);
  if (!cipher_->Seal(out.data(), h, id, f)) return ErrCipher();
  return total;
}

DataChannel::Received DataChannel::Open(std::span<uint8_t> packet) {
  if (packet.empty()) return ErrShortDataPacket();
  const size_t skip = HeaderLen(packet[0]) + cipher_->Overhead();
  uint8_t* out = packet.size() >= skip ? packet.data() + skip : packet.data();
  return openInto(packet.data(), packet.size(), out, packet.size() >= skip ? packet.size() - skip : 0);
}

DataChannel::Received DataChannel::Open(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  return openInto(packet.data(), packet.size(), out.data(), out.size());
}

DataChannel::Received DataChannel::openInto(const uint8_t* in, size_t n, uint8_t* out, size_t outCap) {
  if (n == 0) return ErrShortDataPacket();
  const size_t h = HeaderLen(in[0]);
  if (n < h + cipher_->Overhead()) return ErrShortDataPacket();
  const size_t clen = n - h - cipher_->Overhead();
  if (outCap < clen) return ErrSealBuffer();
  if (auto early = cipher_->PeekID(in, n, h); early && !replay_.Check(*early)) {
    replayDropped_++;
    return Nothing();
  }
  uint32_t id = 0;
  auto opened = cipher_->Open(in, n, h, out, outCap, id);
  if (!opened) return ErrDecrypt();
  if (!replay_.Check(id)) {
    replayDropped_++;
    return Nothing();
  }
  // Only an authentic packet moves the window.
  replay_.Record(id);
  return Got(std::span<uint8_t>(out, *opened));
}

DataChannel::Received DataChannel::Unframe(std::span<uint8_t> framed) {
  std::span<uint8_t> content = framed;
  if (fragment_ > 0) {
    if (framed.size() < 4) return ErrShortFragmentHeader();
    const uint32_t h = base::LoadBE32(framed.data());
    content = framed.subspan(4);
    switch (h & 3) {
      case kFragWhole:
        break;
      case kFragTest:
        return Nothing();
      default: {
        auto joined = Reassemble(uint8_t(h >> 2), uint8_t((h >> 10) & 0x1F), (h & 3) == kFragLast, content);
        if (!joined) return Nothing();
        content = *joined;
      }
    }
  }
  auto unframed = CompUnframe(framing_, content, inflated_, decompressLimit_);
  if (!unframed) return unframed.error();
  content = *unframed;
  if (content.empty()) return Nothing();
  if (content.size() == kPingPayload.size() && std::equal(kPingPayload.begin(), kPingPayload.end(), content.begin()))
    return Nothing();
  if (content.size() >= kOccMagic.size() && std::equal(kOccMagic.begin(), kOccMagic.end(), content.begin()))
    return Nothing();
  return Got(content);
}

}  // namespace ovpn
