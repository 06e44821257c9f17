#include "ovpn/data.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace ovpn {

namespace {

inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The header length of a received packet, from its own opcode.
inline size_t HeaderLen(uint8_t first) { return (first >> 3) == P_DATA_V2 ? 4 : 1; }

constexpr uint8_t kCompNone = 0xFA;  // framing byte of an uncompressed packet
constexpr uint8_t kCompSwap = 0xFB;  // the last byte was moved to the front
constexpr uint8_t kCompLZO = 0x66;
constexpr uint8_t kCompV2 = 0x50;  // a v2 framing header follows: 0x50, then the algorithm (0: none)

enum : uint32_t { kFragWhole = 0, kFragNotLast = 1, kFragLast = 2, kFragTest = 3 };
// The last fragment tells the peer the size of the others, in units of 4
// bytes, in 14 bits from bit 15: its reassembly places fragment i at i times
// that size, so all but the last must be exactly that long.
constexpr uint32_t kFragSizeShift = 15;
constexpr size_t kMaxFragBody = 0x3FFF * 4;

const base::Error& ErrSealBuffer() {
  static const base::Error e = base::Error::New("data packet buffer too small");
  return e;
}
const base::Error& ErrCipher() {
  static const base::Error e = base::Error::New("AES-GCM failed");
  return e;
}

dataChannel::Received Nothing() { return dataChannel::Received(std::optional<std::span<uint8_t>>()); }
dataChannel::Received Got(std::span<uint8_t> s) { return dataChannel::Received(std::optional<std::span<uint8_t>>(s)); }

}  // namespace

const base::Error& ErrShortDataPacket() {
  static const base::Error e = base::Error::New("short data packet");
  return e;
}
const base::Error& ErrCompressed() {
  static const base::Error e = base::Error::New("server sent a compressed packet");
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
const base::Error& ErrLZOCompressed() {
  static const base::Error e = base::Error::New("server sent an LZO-compressed packet");
  return e;
}
const base::Error& ErrPacketIDsExhausted() {
  static const base::Error e = base::Error::New("packet ids exhausted");
  return e;
}

std::vector<uint8_t> Framed::bytes() const {
  std::vector<uint8_t> v(prefix.begin(), prefix.begin() + prefixLen);
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

void dataChannel::CtxFree::operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }

dataChannel::dataChannel(dataChannel&&) noexcept = default;
dataChannel& dataChannel::operator=(dataChannel&&) noexcept = default;
dataChannel::~dataChannel() {
  OPENSSL_cleanse(sendIV_.data(), sendIV_.size());
  OPENSSL_cleanse(recvIV_.data(), recvIV_.size());
}

base::Result<dataChannel> newDataChannel(std::string_view cipher, uint8_t keyID, int64_t peerID, bool compLZO,
                                         int64_t fragment, const KeySlots& slots) {
  const EVP_CIPHER* c = nullptr;
  if (cipher == "AES-128-GCM") c = EVP_aes_128_gcm();
  if (cipher == "AES-256-GCM") c = EVP_aes_256_gcm();
  if (c == nullptr) return base::Error::New(fmt::format("data cipher {} is not supported (only AES-GCM)", cipher));
  if (fragment > 0 && fragment < kMinFragment)
    return base::Error::New(fmt::format("fragment {} is too small (at least {})", fragment, kMinFragment));

  dataChannel d;
  keyID &= 7;
  if (peerID < 0) {
    d.header_[0] = static_cast<uint8_t>(P_DATA_V1 << 3 | keyID);
    d.headerLen_ = 1;
  } else {
    StoreBE32(d.header_.data(), uint32_t(P_DATA_V2 << 3 | keyID) << 24 | (uint32_t(peerID) & 0xFFFFFF));
    d.headerLen_ = 4;
  }
  d.send_.reset(EVP_CIPHER_CTX_new());
  d.recv_.reset(EVP_CIPHER_CTX_new());
  // The key schedules are made here once; each packet only sets its nonce.
  if (!d.send_ || !d.recv_ || EVP_EncryptInit_ex(d.send_.get(), c, nullptr, slots[0].data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(d.recv_.get(), c, nullptr, slots[2].data(), nullptr) != 1)
    return base::Error::New("data channel: AES-GCM setup failed");
  std::memcpy(d.sendIV_.data(), slots[1].data(), 8);
  std::memcpy(d.recvIV_.data(), slots[3].data(), 8);
  d.framing_ = compLZO ? compFraming::LZO : compFraming::None;
  d.fragment_ = fragment > 0 ? fragment : 0;
  if (d.fragment_ > 0) d.fragBody_ = std::min<size_t>(size_t(d.fragment_ - 68), kMaxFragBody) & ~size_t{3};
  return d;
}

base::Result<FrameList> dataChannel::frame(std::span<const uint8_t> ip) {
  FrameList list;
  // The framing byte goes first; for Swap and for a v2 escape the packet
  // itself changes, so a copy is framed instead (neither happens on the
  // usual paths: an IP packet never starts with 0x50).
  uint8_t compByte = kCompNone;
  size_t comp = 0;
  switch (framing_) {
    case compFraming::None:
      break;
    case compFraming::LZO:
      comp = 1;
      break;
    case compFraming::Swap:
      comp = 1;
      compByte = kCompSwap;
      if (!ip.empty()) {
        rearranged_.assign(ip.begin() + 1, ip.end());
        rearranged_.push_back(ip[0]);
        ip = rearranged_;
      }
      break;
    case compFraming::V2:
      if (!ip.empty() && ip[0] == kCompV2) {
        comp = 1;
        compByte = kCompV2;
        rearranged_.assign(1, 0);
        rearranged_.insert(rearranged_.end(), ip.begin(), ip.end());
        ip = rearranged_;
      }
      break;
  }
  const size_t content = comp + ip.size();
  if (fragment_ <= 0 || content <= size_t(fragment_ - 68)) {
    Framed& f = list.add();
    if (fragment_ > 0) f.prefixLen = 4;  // a whole packet: header 0
    if (comp) f.prefix[f.prefixLen++] = compByte;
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
    const bool last = i + 1 == count;
    uint32_t h = (last ? kFragLast : kFragNotLast) | seq << 2 | uint32_t(i) << 10;
    if (last) h |= uint32_t(fragBody_ / 4) << kFragSizeShift;
    Framed& f = list.add();
    StoreBE32(f.prefix.data(), h);
    f.prefixLen = 4;
    size_t from = start;
    if (i == 0 && comp) {
      f.prefix[f.prefixLen++] = compByte;
      from = 1;
    }
    f.body = ip.subspan(from - comp, end - from);
  }
  return list;
}

base::Result<size_t> dataChannel::seal(std::span<const uint8_t> framed, std::span<uint8_t> out) {
  Framed f;
  f.body = framed;
  return seal(f, out);
}

base::Result<size_t> dataChannel::seal(const Framed& f, std::span<uint8_t> out) {
  const size_t h = headerLen_, total = sealedSize(f);
  if (out.size() < total) return ErrSealBuffer();
  if (packetID_ == UINT32_MAX) return ErrPacketIDsExhausted();
  const uint32_t id = ++packetID_;
  uint8_t* p = out.data();
  std::memcpy(p, header_.data(), h);
  StoreBE32(p + h, id);
  uint8_t nonce[12];
  std::memcpy(nonce, p + h, 4);
  std::memcpy(nonce + 4, sendIV_.data(), 8);
  // Associated data: opcode, peer id and packet id for P_DATA_V2; the packet id alone for P_DATA_V1.
  const uint8_t* ad = h == 4 ? p : p + 1;
  const int adLen = h == 4 ? 8 : 4;
  uint8_t* dst = p + h + 4 + kTagSize;
  EVP_CIPHER_CTX* c = send_.get();
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, ad, adLen) == 1;
  const bool inPlace = f.body.data() == dst + f.prefixLen;
  std::memcpy(dst, f.prefix.data(), f.prefixLen);
  if (inPlace) {
    if (f.size() > 0) ok = ok && EVP_EncryptUpdate(c, dst, &len, dst, int(f.size())) == 1;
  } else {
    if (f.prefixLen > 0) ok = ok && EVP_EncryptUpdate(c, dst, &len, dst, f.prefixLen) == 1;
    if (!f.body.empty())
      ok = ok && EVP_EncryptUpdate(c, dst + f.prefixLen, &len, f.body.data(), int(f.body.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(c, dst + f.size(), &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, p + h + 4) == 1;
  if (!ok) return ErrCipher();
  return total;
}

dataChannel::Received dataChannel::open(std::span<uint8_t> packet) {
  if (packet.empty()) return ErrShortDataPacket();
  const size_t skip = HeaderLen(packet[0]) + 4 + kTagSize;
  uint8_t* out = packet.size() >= skip ? packet.data() + skip : packet.data();
  return openInto(packet.data(), packet.size(), out, packet.size() >= skip ? packet.size() - skip : 0);
}

dataChannel::Received dataChannel::open(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  return openInto(packet.data(), packet.size(), out.data(), out.size());
}

dataChannel::Received dataChannel::openInto(const uint8_t* in, size_t n, uint8_t* out, size_t outCap) {
  if (n == 0) return ErrShortDataPacket();
  const size_t h = HeaderLen(in[0]);
  if (n < h + 4 + kTagSize) return ErrShortDataPacket();
  const size_t clen = n - h - 4 - kTagSize;
  if (outCap < clen) return ErrSealBuffer();
  const uint32_t id = LoadBE32(in + h);
  if (!replay_.check(id)) {
    replayDropped_++;
    return Nothing();
  }
  uint8_t nonce[12];
  std::memcpy(nonce, in + h, 4);
  std::memcpy(nonce + 4, recvIV_.data(), 8);
  uint8_t tag[kTagSize];
  std::memcpy(tag, in + h + 4, kTagSize);
  const uint8_t* ad = h == 4 ? in : in + 1;
  const int adLen = h == 4 ? 8 : 4;
  EVP_CIPHER_CTX* c = recv_.get();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &len, ad, adLen) == 1;
  if (clen > 0) ok = ok && EVP_DecryptUpdate(c, out, &len, in + h + 4 + kTagSize, int(clen)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
       EVP_DecryptFinal_ex(c, out + clen, &len) == 1;
  if (!ok) {
    // Decrypted in place, the datagram is no longer what arrived; counter
    // mode undoes itself, so the diagnostic still sees the packet as sent.
    if (out == in + h + 4 + kTagSize && clen > 0 && EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1)
      EVP_DecryptUpdate(c, out, &len, out, int(clen));
    return ErrDecrypt();
  }
  // Only an authentic packet moves the window.
  replay_.accept(id);
  return Got(std::span<uint8_t>(out, clen));
}

dataChannel::Received dataChannel::unframe(std::span<uint8_t> framed) {
  std::span<uint8_t> content = framed;
  if (fragment_ > 0) {
    if (framed.size() < 4) return ErrShortFragmentHeader();
    const uint32_t h = LoadBE32(framed.data());
    content = framed.subspan(4);
    switch (h & 3) {
      case kFragWhole:
        break;
      case kFragTest:
        return Nothing();
      default: {
        auto joined = reassemble(uint8_t(h >> 2), uint8_t((h >> 10) & 0x1F), (h & 3) == kFragLast, content);
        if (!joined) return Nothing();
        content = *joined;
      }
    }
  }
  if (framing_ == compFraming::V2 && !content.empty() && content[0] == kCompV2) {
    if (content.size() < 2 || content[1] != 0) return ErrCompressed();
    content = content.subspan(2);
  } else if ((framing_ == compFraming::LZO || framing_ == compFraming::Swap) && !content.empty()) {
    switch (content[0]) {
      case kCompLZO:
        return ErrLZOCompressed();
      case kCompNone:
        content = content.subspan(1);
        break;
      case kCompSwap:
        // The last byte travels first: put it back. A lone swap byte has none
        // and leaves an empty packet.
        content[0] = content.back();
        content = content.first(content.size() - 1);
        break;
      default:
        break;
    }
  }
  if (content.empty()) return Nothing();
  if (content.size() == pingPayload.size() && std::equal(pingPayload.begin(), pingPayload.end(), content.begin()))
    return Nothing();
  if (content.size() >= occMagic.size() && std::equal(occMagic.begin(), occMagic.end(), content.begin()))
    return Nothing();
  return Got(content);
}

void dataChannel::restart(fragBuffer& b, uint8_t seq, std::chrono::steady_clock::time_point now) {
  b.used = true;
  b.seq = seq;
  b.lastID = -1;
  b.have = 0;
  b.bytes.clear();
  b.started = now;
}

std::optional<std::span<uint8_t>> dataChannel::reassemble(uint8_t seq, uint8_t fragID, bool last,
                                                          std::span<const uint8_t> body) {
  const auto now = clock_();
  fragID &= 0x1F;
  for (auto& b : reassembly_)
    if (b.used && now - b.started > kReassemblyTimeout) b.used = false;
  // Sequence ids grow by one per fragmented packet and wrap at 256. A newer
  // id (up to half the space ahead) moves the window and drops the buffers
  // it leaves behind, so that a wrapped id never meets old pieces; an id
  // that far behind the newest is stale.
  if (newestSeq_) {
    const uint8_t ahead = uint8_t(seq - *newestSeq_);
    if (ahead >= 128 && uint8_t(*newestSeq_ - seq) >= kReassemblySlots) {
      fragmentsDropped_++;
      return std::nullopt;
    }
    if (ahead > 0 && ahead < 128) {
      newestSeq_ = seq;
      for (auto& b : reassembly_)
        if (b.used && uint8_t(seq - b.seq) >= kReassemblySlots) b.used = false;
    }
  } else {
    newestSeq_ = seq;
  }
  if (body.empty()) return std::nullopt;  // counts as not received

  // Live sequence ids lie within kReassemblySlots of each other, so each has a slot of its own.
  fragBuffer& b = reassembly_[seq % kReassemblySlots];
  if (!b.used || b.seq != seq) restart(b, seq, now);
  const uint32_t bit = uint32_t{1} << fragID;
  // A second body for an id, or a second last fragment, belongs to another
  // packet under the same sequence id: start again from this piece.
  if ((b.have & bit) != 0 || (last && b.lastID >= 0 && b.lastID != fragID)) restart(b, seq, now);
  if (b.bytes.size() + body.size() > kMaxReassembled) {
    b.used = false;
    fragmentsDropped_++;
    return std::nullopt;
  }
  // Grow towards the bound, never past it.
  const size_t size = b.bytes.size() + body.size();
  if (b.bytes.capacity() < size) b.bytes.reserve(std::min(kMaxReassembled, std::max(size, 2 * b.bytes.capacity())));
  b.off[fragID] = uint32_t(b.bytes.size());
  b.len[fragID] = uint32_t(body.size());
  b.bytes.insert(b.bytes.end(), body.begin(), body.end());
  b.have |= bit;
  if (last) b.lastID = fragID;
  if (b.lastID < 0) return std::nullopt;
  const uint32_t need = b.lastID == 31 ? UINT32_MAX : (uint32_t{1} << (b.lastID + 1)) - 1;
  if ((b.have & need) != need) return std::nullopt;

  b.used = false;
  size_t total = 0;
  bool inOrder = true;
  for (int i = 0; i <= b.lastID; i++) {
    inOrder = inOrder && b.off[i] == total;
    total += b.len[i];
  }
  // Pieces that came in order already lie joined; the buffer keeps them
  // until it is next reused, that is until a later call.
  if (inOrder) return std::span<uint8_t>(b.bytes.data(), total);
  if (joined_.capacity() < total) joined_.reserve(kMaxReassembled);
  joined_.resize(total);
  for (int i = 0, at = 0; i <= b.lastID; at += b.len[i], i++)
    std::memcpy(joined_.data() + at, b.bytes.data() + b.off[i], b.len[i]);
  return std::span<uint8_t>(joined_.data(), total);
}

std::string debugTry(const std::array<uint8_t, 256>& keyBlock, std::span<const uint8_t> packet) {
  const size_t n = packet.size();
  const size_t h = n > 0 ? HeaderLen(packet[0]) : 1;
  if (n < h + 4 + dataChannel::kTagSize) return "hits=[] (packet too short to try)";
  const uint8_t* id = packet.data() + h;
  const uint8_t* keys[2] = {&keyBlock[0], &keyBlock[128]};
  const uint8_t* ivs[4] = {&keyBlock[64], &keyBlock[192], &keyBlock[0], &keyBlock[128]};
  struct Span {
    const uint8_t* p;
    size_t n;
  };
  const Span ads[4] = {{packet.data(), h + 4}, {id, 4}, {packet.data(), h}, {nullptr, 0}};
  // Tag right after the id, or in the last 16 bytes.
  const Span cts[2] = {{id + 4 + 16, n - h - 20}, {id + 4, n - h - 20}};
  const uint8_t* tags[2] = {id + 4, packet.data() + n - 16};

  std::vector<std::string> hits;
  std::vector<uint8_t> scratch(n + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (int k = 0; k < 2; k++)
    for (int v = 0; v < 4; v++)
      for (int a = 0; a < 4; a++)
        for (int o = 0; o < 2; o++)
          for (int t = 0; t < 2; t++) {
            uint8_t nonce[12];
            if (o == 0) {
              std::memcpy(nonce, id, 4);
              std::memcpy(nonce + 4, ivs[v], 8);
            } else {
              std::memcpy(nonce, ivs[v], 8);
              std::memcpy(nonce + 8, id, 4);
            }
            uint8_t tag[16];
            std::memcpy(tag, tags[t], 16);
            int len = 0;
            bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, keys[k], nonce) == 1;
            if (ads[a].n > 0) ok = ok && EVP_DecryptUpdate(c, nullptr, &len, ads[a].p, int(ads[a].n)) == 1;
            if (cts[t].n > 0) ok = ok && EVP_DecryptUpdate(c, scratch.data(), &len, cts[t].p, int(cts[t].n)) == 1;
            ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
                 EVP_DecryptFinal_ex(c, scratch.data() + cts[t].n, &len) == 1;
            if (ok) hits.push_back(fmt::format("key{} iv{} ad{} nonce{} tag{}", k, v, a, o, t));
          }
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(scratch.data(), scratch.size());
  return "hits=" + base::FormatList(hits);
}

}  // namespace ovpn
