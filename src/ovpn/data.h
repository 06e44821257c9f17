// The data channel of one key: the tunnel's IP packets as OpenVPN data
// packets. It ties together the packet header, the packet ids and their
// replay window, and the parts that live in files of their own: the cipher
// (data_cipher.h), the compression framing and decompression (compress.h)
// and fragmentation (fragment.h).
//
// Every packet passes through here, so nothing allocates per packet and the
// work happens in the caller's buffers. How a session uses it:
//
//   Sending an IP packet Q: put Q at offset Headroom() of a buffer (or leave
//   it where it is), call Frame(Q), then Seal each framed packet in order into
//   a datagram buffer of at least SealedSize(f) bytes and send what Seal
//   wrote. When Q sits at out.data() + Headroom() and the list has one entry,
//   Seal(f, out) writes the header, packet id and tag in front of it and
//   encrypts it where it lies; otherwise it encrypts from Q into out, which
//   costs the same. Fragments of one packet need a buffer each (or one
//   buffer reused after each send), since each fragment's header would
//   overwrite the bytes of the one before.
//
//   Receiving a datagram D: Open(D) decrypts in place and yields the framed
//   packet inside D (or Open(D, out) into a buffer of the caller's, when D is
//   read-only); Unframe of that yields the IP packet, which points into D or
//   out, or, for a reassembled or compressed packet, into the channel's own
//   storage, valid until the next Unframe or Reassemble. The receiver hands
//   the packet on (or copies it) before it reads the next datagram. A
//   replayed packet, a missing fragment, a ping or an OCC message yields
//   nothing and no error; only errors are worth a log line.
//
// A channel belongs to one event loop; it has no lock.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/replay_window.h"
#include "ovpn/compress.h"
#include "ovpn/data_cipher.h"
#include "ovpn/fragment.h"
#include "ovpn/framed.h"
#include "ovpn/protocol.h"

namespace ovpn {

// The least fragment setting that leaves room for a fragment body: the
// header, packet id, tag and fragment header take 68 bytes, and bodies are
// multiples of 4.
inline constexpr int64_t kMinFragment = 72;

// The keepalive ping's payload; an incoming packet equal to it is dropped.
inline constexpr std::array<uint8_t, 16> kPingPayload = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                                        0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
// The start of an OCC message; an incoming packet that begins with it is dropped.
inline constexpr std::array<uint8_t, 16> kOccMagic = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81,
                                                     0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c};
// The OCC message that tells the server the client is leaving: the magic, then 6.
inline constexpr std::array<uint8_t, 17> kOccExit = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81, 0x2d,
                                                    0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c, 6};
static_assert(std::equal(kOccMagic.begin(), kOccMagic.end(), kOccExit.begin()));

// Per-packet errors: shared values, so a flood of bad packets allocates nothing.
const base::Error& ErrShortDataPacket();      // "short data packet"
const base::Error& ErrDecrypt();              // "cipher: message authentication failed"
const base::Error& ErrShortFragmentHeader();  // "short fragment header"
// No packet id is left for the send key; the session must end (ids are never reused).
const base::Error& ErrPacketIDsExhausted();   // "packet ids exhausted"

class DataChannel {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // What a received packet yields: an error, nothing (dropped without a
  // word: a replay, a fragment still missing, a ping, ...), or bytes.
  using Received = base::Result<std::optional<std::span<uint8_t>>>;

  static constexpr size_t kTagSize = 16;
  // P_DATA_V2 header, packet id, tag (a CBC cipher adds more: its Overhead()).
  static constexpr size_t kMaxOverhead = 4 + 4 + kTagSize;
  static constexpr size_t kMaxFramePrefix = 4 + 1;          // fragment header, comp-lzo byte
  static constexpr size_t kHeadroom = kMaxOverhead + kMaxFramePrefix;
  static constexpr size_t kReassemblySlots = Reassembly::kSlots;
  static constexpr size_t kMaxReassembled = Reassembly::kMaxBytes;
  static constexpr auto kReassemblyTimeout = Reassembly::kTimeout;
  // A compressed packet may yield as much as an uncompressed one may be.
  static_assert(kMaxDecompressed + 1 == kMaxReassembled, "the framing byte and the largest packet");

  // A channel for a data cipher (data_cipher.h), keyed from slots 0 (send
  // key), 1 (send IV), 2 (receive key) and 3 (receive IV). A peer id of 0 or
  // more selects P_DATA_V2. A fragment size of 0 or less turns fragmentation
  // off; one below 72 leaves no room for a fragment body and is refused.
  // A CBC cipher takes the HMAC digest `auth` ("SHA1", "SHA256", "SHA512").
  static base::Result<DataChannel> Create(std::string_view cipher, uint8_t keyID, int64_t peerID, bool compLZO,
                                          int64_t fragment, const KeySlots& slots, std::string_view auth = "SHA1");
  // A channel like this one (cipher, header, framing, fragments, limits)
  // for a renegotiated key: its own keys, packet ids from 1 and replay window.
  base::Result<DataChannel> Rekeyed(uint8_t keyID, const KeySlots& slots) const;
  DataChannel(DataChannel&&) noexcept;
  DataChannel& operator=(DataChannel&&) noexcept;
  ~DataChannel();

  // The 1-byte (P_DATA_V1) or 4-byte (P_DATA_V2 with peer id) header.
  std::span<const uint8_t> Header() const { return {header_.data(), headerLen_}; }
  // Bytes a data packet adds in front of its framed packet: header, packet id, tag.
  size_t Overhead() const { return headerLen_ + cipher_->Overhead(); }
  // Bytes framing adds in front of a packet sent whole.
  // (V2 puts nothing in front of an IP packet; a packet that starts with its
  // marker byte, which no IP packet does, is framed from a copy and needs
  // SealedSize() bytes, two more than Headroom() leaves.)
  size_t FramePrefix() const {
    return (fragment_ > 0 ? 4 : 0) + CompPrefix(framing_);
  }
  // Where an IP packet sits in a buffer for sealing in place.
  size_t Headroom() const { return Overhead() + FramePrefix(); }
  size_t SealedSize(const Framed& f) const { return Overhead() + f.size() + cipher_->Padding(f.size()); }

  // The compression framing from now on (a server may push another one).
  void SetFraming(CompFraming f) { framing_ = f; }
  // The largest packet a compressed one may yield: the tunnel's MTU.
  void SetDecompressLimit(size_t n) { decompressLimit_ = std::min(n, kMaxDecompressed); }
  CompFraming Framing() const { return framing_; }

  // Splits an IP packet (or the ping payload) into the framed packets to
  // seal. The list refers to `ip` (or, when the framing must rearrange it,
  // to a copy in the channel, until the next frame), which must stay in
  // place until sealed.
  // A packet that would need more than 32 fragments is refused.
  base::Result<FrameList> Frame(std::span<const uint8_t> ip);

  // Seals one framed packet with the next packet id into `out` (at least
  // sealedSize bytes); returns the data packet's length. `out` may hold the
  // framed body exactly at out.data() + Overhead() + prefixLen (in place)
  // or not overlap it at all.
  base::Result<size_t> Seal(const Framed& framed, std::span<uint8_t> out);
  base::Result<size_t> Seal(std::span<const uint8_t> framed, std::span<uint8_t> out);

  // Authenticates and decrypts one data packet in place; the framed packet
  // is the rest of `packet` after header, packet id and tag. A replayed or
  // too old packet id yields nothing and is counted. A packet that fails is
  // left as it arrived, for the trial decryption.
  Received Open(std::span<uint8_t> packet);
  // The same from a read-only datagram into `out` (at least the packet's
  // length minus the overhead).
  Received Open(std::span<const uint8_t> packet, std::span<uint8_t> out);

  // The IP packet in an opened framed packet (which it may rearrange, and
  // which a compressed packet leaves for the decompressed one), or nothing
  // for a fragment still missing, a ping, an OCC message, a fragment of
  // type 3 and an empty packet.
  Received Unframe(std::span<uint8_t> framed);

  // Collects one fragment; the whole content once its last missing piece
  // arrives. The result lives in the channel until the next call.
  std::optional<std::span<uint8_t>> Reassemble(uint8_t seq, uint8_t fragID, bool last, std::span<const uint8_t> body) {
    return reassembly_.Add(seq, fragID, last, body);
  }

  // Received data packets dropped for a replayed or too old packet id.
  uint64_t ReplayDropped() const { return replayDropped_; }
  // Fragments dropped as stale or over the reassembly bound.
  uint64_t FragmentsDropped() const { return reassembly_.Dropped(); }
  uint32_t LastPacketID() const { return packetID_; }
  // Tests reach the end of the packet id space without sealing 2^32 packets.
  void SetLastPacketIDForTest(uint32_t id) { packetID_ = id; }
  void SetClock(Clock c) { reassembly_.SetClock(std::move(c)); }

 private:
  DataChannel() = default;
  Received openInto(const uint8_t* in, size_t n, uint8_t* out, size_t outCap);

  std::array<uint8_t, 4> header_{};
  size_t headerLen_ = 1;
  std::unique_ptr<DataCipher> cipher_;
  std::string cipherName_, authName_;
  int64_t peerID_ = -1;
  CompFraming framing_ = CompFraming::None;
  size_t decompressLimit_ = kMaxDecompressed;
  std::vector<uint8_t> rearranged_;  // a packet the framing had to reorder
  std::vector<uint8_t> inflated_;    // the last decompressed packet; sized on the first
  int64_t fragment_ = 0;
  size_t fragBody_ = 0;  // body of every fragment but the last: a multiple of 4
  size_t fragWhole_ = 0;  // the most a packet may hold and still go whole
  uint32_t packetID_ = 0;
  uint8_t fragSeq_ = 0;
  base::ReplayWindow<2048> replay_;
  uint64_t replayDropped_ = 0;
  Reassembly reassembly_;
};

}  // namespace ovpn
