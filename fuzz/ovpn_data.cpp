// Datagrams into a data channel: open, unframe and reassembly. The first byte
// picks the channel's framing (bit 0 a compression framing byte: LZO, or
// Swap with bit 3; without it, bit 4 the V2 framing; bit 1 fragmentation
// with a size from bits 3 to 7; bit 2 a peer id). The rest is a list of records
// [kind][length: 2 bytes][bytes]; kind / 4 moves the clock on by that many
// seconds, and kind % 4 says what the bytes are:
//   0: a datagram as received (opened in place)
//   1: a framed packet the peer seals, so arbitrary fragment headers and
//      framing bytes reach unframe and reassembly
//   2: the same with the packet id taken from the first 4 bytes (the replay window)
//   3: an IP packet the peer frames and seals, delivered in order: it must
//      come out unchanged or not at all
#include <chrono>
#include <cstring>
#include <vector>

#include "ovpn/data.h"
#include "ovpn/trial_decrypt.h"

using namespace ovpn;

namespace {

KeySlots Slots(bool server) {
  KeySlots s;
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 64; j++) s[i][j] = static_cast<uint8_t>(i * 64 + j * 7 + 3);
  if (server) return {s[2], s[3], s[0], s[1]};
  return s;
}

std::array<uint8_t, 256> Block() {
  auto s = Slots(false);
  std::array<uint8_t, 256> b;
  for (size_t i = 0; i < 4; i++) std::memcpy(b.data() + 64 * i, s[i].data(), 64);
  return b;
}

struct Rig {
  DataChannel us, peer;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<uint8_t> sealed = std::vector<uint8_t>(70000), out = std::vector<uint8_t>(70000);
  bool debugged = false;

  // Opens and unframes one datagram; the IP packet, if any, in `got`.
  bool deliver(std::span<uint8_t> datagram, bool inPlace, std::vector<uint8_t>* got) {
    auto opened = inPlace ? us.Open(datagram) : us.Open(std::span<const uint8_t>(datagram), std::span(out));
    if (!opened) {
      if (!debugged) {
        debugged = true;
        if (DebugTry(Block(), datagram).rfind("hits=[", 0) != 0) __builtin_trap();
      }
      return false;
    }
    if (!*opened) return false;
    const size_t h = (datagram[0] >> 3) == P_DATA_V2 ? 4 : 1;
    if ((*opened)->size() != datagram.size() - h - 20) __builtin_trap();
    auto ip = us.Unframe(**opened);
    if (!ip || !*ip) return false;
    if ((*ip)->empty() || (*ip)->size() > DataChannel::kMaxReassembled) __builtin_trap();
    if (got) got->assign((*ip)->begin(), (*ip)->end());
    return true;
  }

  std::optional<std::span<uint8_t>> seal(const Framed& f) {
    auto n = peer.Seal(f, sealed);
    if (!n) return std::nullopt;
    return std::span(sealed.data(), *n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t cfg = data[0];
  const bool comp = cfg & 1;
  const int64_t frag = (cfg & 2) ? 72 + (cfg >> 3) * 40 : 0;
  const int64_t peerID = (cfg & 4) ? 7 : -1;
  auto us = DataChannel::Create("AES-256-GCM", 0, peerID, comp, frag, Slots(false));
  auto peer = DataChannel::Create("AES-256-GCM", 0, peerID, comp, frag, Slots(true));
  const CompFraming framing = comp ? ((cfg >> 3) & 1 ? CompFraming::Swap : CompFraming::LZO)
                                   : ((cfg >> 4) & 1 ? CompFraming::V2 : CompFraming::None);
  if (us) us->SetFraming(framing);
  if (peer) peer->SetFraming(framing);
  if (!us || !peer) __builtin_trap();
  Rig rig{std::move(*us), std::move(*peer)};
  rig.us.SetClock([&rig] { return rig.now; });

  size_t i = 1;
  while (i + 3 <= size) {
    const uint8_t kind = data[i];
    size_t len = size_t(data[i + 1]) << 8 | data[i + 2];
    i += 3;
    len = std::min(len, size - i);
    std::vector<uint8_t> bytes(data + i, data + i + len);
    i += len;
    rig.now += std::chrono::seconds(kind >> 2);
    switch (kind & 3) {
      case 0:
        rig.deliver(bytes, true, nullptr);
        break;
      case 1:
      case 2: {
        Framed f;
        f.body = bytes;
        if ((kind & 3) == 2) {
          if (bytes.size() < 4) break;
          uint32_t id = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
          rig.peer.SetLastPacketIDForTest(id - 1);
          f.body = std::span(bytes).subspan(4);
        }
        if (auto d = rig.seal(f)) rig.deliver(*d, (kind & 3) == 2, nullptr);
        break;
      }
      case 3: {
        auto list = rig.peer.Frame(bytes);
        if (!list) break;
        std::vector<uint8_t> got;
        bool last = false;
        for (size_t k = 0; k < list->size(); k++) {
          auto d = rig.seal((*list)[k]);
          if (!d) break;
          got.clear();
          last = rig.deliver(*d, false, &got) && k + 1 == list->size();
        }
        // Pieces the peer sent earlier under the same sequence id may keep
        // the packet from completing, but never change it.
        if (last && got != bytes) __builtin_trap();
        break;
      }
    }
  }
  return 0;
}
