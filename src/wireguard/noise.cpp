/*
 * Builds and reads the handshake messages of Noise IKpsk2 without touching sockets or peer tables.
 * An exchange runs through CreateInitiation, ConsumeInitiation, CreateResponse and
 * ConsumeResponse, and ends with the same two transport keys on both sides, send and receive
 * swapped. Each side folds the same values in the same order into a chaining key, which yields the
 * encryption keys, and a running hash, which is authenticated with each sealed field. Any
 * difference in value or order therefore makes the next Open fail. Cookie replies stand apart and
 * use only a key derived from the responder's public key.
 */
#include "wireguard/noise.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace wireguard {

namespace {

// These strings are hashed byte for byte, the dashes of the labels included and without a
// terminating zero. Both ends must use identical ones.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

Bytes B(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The chaining key and hash every handshake starts from, before mixing in
// the responder's static key.
const Key& InitialChaining() {
  static const Key c = Hash({B(kConstruction)});
  return c;
}
const Key& InitialHash() {
  static const Key h = Hash({InitialChaining(), B(kIdentifier)});
  return h;
}

// The new hash covers the old one, so h stands for the whole transcript so far.
void MixHash(Key& h, Bytes data) { h = Hash({h, data}); }

// Advances the chaining key in place. Kdf writes to a separate array, so c is still intact while
// it is being read.
Key Kdf1(Key& c, Bytes input) {
  Key out[1];
  Kdf(c, input, out);
  c = out[0];
  return c;
}

// c, k = Kdf2(c, input)
Key Kdf2(Key& c, Bytes input) {
  Key out[2];
  Kdf(c, input, out);
  c = out[0];
  return out[1];
}

}  // namespace

// These keys come from our own public key and check messages sent to us. PeerKeys::From derives
// the same pair from a peer's public key for messages we send to it, so both ends arrive at equal
// keys.
Identity Identity::From(const Key& privateKey) {
  Identity id;
  id.privateKey = privateKey;
  id.publicKey = PublicKey(privateKey);
  id.mac1Key = Hash({B(kLabelMac1), id.publicKey});
  id.cookieKey = Hash({B(kLabelCookie), id.publicKey});
  return id;
}

PeerKeys PeerKeys::From(const Key& publicKey, const Key& presharedKey) {
  PeerKeys p;
  p.publicKey = publicKey;
  p.presharedKey = presharedKey;
  p.mac1Key = Hash({B(kLabelMac1), publicKey});
  p.cookieKey = Hash({B(kLabelCookie), publicKey});
  return p;
}

std::array<uint8_t, 12> Tai64nNow() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  // TAI64 labels start at 2^62 for 1970, and TAI was 10 seconds ahead of UTC there.
  uint64_t secs = static_cast<uint64_t>(duration_cast<seconds>(now).count()) + (1ULL << 62) + 10;
  // Rounded down to about 17 ms, as the reference implementations do: the
  // timestamp need only grow, and its full precision would tell the clock.
  uint32_t nanos = static_cast<uint32_t>(duration_cast<nanoseconds>(now).count() % 1000000000) & ~kTimestampWhitener;
  std::array<uint8_t, 12> t;
  // Highest byte first, so that comparing the bytes in handleInitiation compares the times.
  for (int i = 0; i < 8; i++) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

// Leaves localIndex as it is. The state cannot complete a handshake afterwards.
void InitiatorState::Wipe() {
  wireguard::Wipe(chaining);
  wireguard::Wipe(hash);
  wireguard::Wipe(ephemeralPrivate);
}

// The last 32 bytes are mac1 and mac2, and mac1 covers what precedes them: the first 116 bytes of
// a 148-byte initiation.
bool CheckMac1(const Key& mac1Key, Bytes msg) {
  if (msg.size() < 32) return false;
  auto want = Mac(mac1Key, msg.first(msg.size() - 32));
  return Equal(want, msg.subspan(msg.size() - 32, 16));
}

// Covers everything before the last 16 bytes, mac1 included, so mac1 must already be in place.
void AddMac2(std::span<uint8_t> msg, const std::array<uint8_t, 16>& cookie) {
  auto m = Mac(cookie, Bytes(msg.data(), msg.size() - 16));
  std::memcpy(msg.data() + msg.size() - 16, m.data(), 16);
}

bool CheckMac2(std::span<const uint8_t> msg, const std::array<uint8_t, 16>& cookie) {
  if (msg.size() < 32) return false;
  auto want = Mac(cookie, msg.first(msg.size() - 16));
  return Equal(want, msg.subspan(msg.size() - 16, 16));
}

std::optional<std::array<uint8_t, kInitiationSize>> CreateInitiation(const Identity& self, const PeerKeys& peer,
                                                                     uint32_t localIndex,
                                                                     const std::array<uint8_t, 12>& timestamp,
                                                                     InitiatorState& st) {
  // A low-order key makes every shared secret zero: no handshake with it.
  auto ss = SharedSecret(self.privateKey, peer.publicKey);
  if (!ss) return std::nullopt;
  // Zero-filled because the receiver rejects nonzero bytes 1 to 3, and so that mac2 stays zero
  // unless AddMac2 fills it.
  std::array<uint8_t, kInitiationSize> m{};
  m[0] = kTypeInitiation;
  StoreLE32(&m[4], localIndex);
  st.localIndex = localIndex;
  st.chaining = InitialChaining();
  st.hash = InitialHash();
  // The responder's static key enters the hash before anything is sent, so only a message meant
  // for that key can be opened.
  MixHash(st.hash, peer.publicKey);

  st.ephemeralPrivate = GeneratePrivateKey();
  Key ephPub = PublicKey(st.ephemeralPrivate);
  std::memcpy(&m[8], ephPub.data(), 32);
  Kdf1(st.chaining, ephPub);
  MixHash(st.hash, ephPub);

  auto es = SharedSecret(st.ephemeralPrivate, peer.publicKey);
  if (!es) {
    st.Wipe();
    Wipe(*ss);
    return std::nullopt;
  }
  Key k = Kdf2(st.chaining, *es);
  // Counter 0 can be used for each field because Kdf2 gives a new key every time. The 32-byte
  // static key takes 48 bytes with its tag, offsets 40 to 87.
  Seal(k, 0, self.publicKey, st.hash, &m[40]);
  // The sealed bytes are hashed, not the plain ones, so the receiver can mix in the same data.
  MixHash(st.hash, Bytes(&m[40], 48));

  k = Kdf2(st.chaining, *ss);
  Seal(k, 0, timestamp, st.hash, &m[88]);
  MixHash(st.hash, Bytes(&m[88], 28));
  Wipe(k);
  Wipe(*es);
  Wipe(*ss);

  // Comes last because it covers the sealed fields; offsets 0 to 115 are final by now.
  auto mac1 = Mac(peer.mac1Key, Bytes(m.data(), 116));
  std::memcpy(&m[116], mac1.data(), 16);
  return m;
}

// Mirrors CreateInitiation step by step, with our private key standing in for the initiator's half
// of each exchange. Success shows that the sender holds the private key of remoteStatic, not that
// it is a configured peer or that the message is fresh; handleInitiation checks both.
std::optional<ResponderState> ConsumeInitiation(const Identity& self, Bytes msg) {
  // The size test comes first, which makes all fixed offsets below valid.
  if (msg.size() != kInitiationSize || msg[0] != kTypeInitiation || msg[1] || msg[2] || msg[3]) return std::nullopt;
  ResponderState st;
  st.remoteIndex = LoadLE32(&msg[4]);
  st.chaining = InitialChaining();
  st.hash = InitialHash();
  MixHash(st.hash, self.publicKey);
  std::memcpy(st.remoteEphemeral.data(), &msg[8], 32);
  Kdf1(st.chaining, st.remoteEphemeral);
  MixHash(st.hash, st.remoteEphemeral);

  auto es = SharedSecret(self.privateKey, st.remoteEphemeral);
  if (!es) return std::nullopt;
  Key k = Kdf2(st.chaining, *es);
  // The sender's static key is known only from here on, and the second exchange needs it. Opening
  // the timestamp then proves that the sender owns that key.
  if (!Open(k, 0, msg.subspan(40, 48), st.hash, st.remoteStatic.data())) return std::nullopt;
  MixHash(st.hash, msg.subspan(40, 48));

  auto ss = SharedSecret(self.privateKey, st.remoteStatic);
  if (!ss) return std::nullopt;
  k = Kdf2(st.chaining, *ss);
  if (!Open(k, 0, msg.subspan(88, 28), st.hash, st.timestamp.data())) return std::nullopt;
  MixHash(st.hash, msg.subspan(88, 28));
  Wipe(k);
  return st;
}

std::array<uint8_t, kResponseSize> CreateResponse(const ResponderState& in, const PeerKeys& peer, uint32_t localIndex,
                                                  TransportKeys& keys) {
  std::array<uint8_t, kResponseSize> m{};
  m[0] = kTypeResponse;
  StoreLE32(&m[4], localIndex);
  StoreLE32(&m[8], in.remoteIndex);
  // Works on copies, as the state passed in is const.
  Key c = in.chaining, h = in.hash;

  Key ephPriv = GeneratePrivateKey();
  Key ephPub = PublicKey(ephPriv);
  std::memcpy(&m[12], ephPub.data(), 32);
  Kdf1(c, ephPub);
  MixHash(h, ephPub);
  Kdf1(c, SharedSecret(ephPriv, in.remoteEphemeral).value_or(Key{}));
  Kdf1(c, SharedSecret(ephPriv, in.remoteStatic).value_or(Key{}));
  Key out[3];
  // The preshared key yields three values: the next chaining key, a value for the hash and the key
  // for the field below. Peers whose preshared keys differ fail at that field.
  Kdf(c, peer.presharedKey, out);
  c = out[0];
  MixHash(h, out[1]);
  // Sealing nothing leaves just the 16-byte tag, which proves to the initiator that we derived the
  // same keys.
  Seal(out[2], 0, Bytes(), h, &m[44]);
  MixHash(h, Bytes(&m[44], 16));

  Key t[2];
  Kdf(c, Bytes(), t);
  keys.recv = t[0];  // the initiator's sending key
  keys.send = t[1];
  keys.localIndex = localIndex;
  keys.remoteIndex = in.remoteIndex;
  Wipe(ephPriv);
  Wipe(c);

  auto mac1 = Mac(peer.mac1Key, Bytes(m.data(), 60));
  std::memcpy(&m[60], mac1.data(), 16);
  return m;
}

std::optional<TransportKeys> ConsumeResponse(const Identity& self, const PeerKeys& peer, const InitiatorState& st,
                                             Bytes msg) {
  if (msg.size() != kResponseSize || msg[0] != kTypeResponse || msg[1] || msg[2] || msg[3]) return std::nullopt;
  if (LoadLE32(&msg[8]) != st.localIndex) return std::nullopt;
  // Copies again, so a response that fails leaves st usable for the genuine one.
  Key c = st.chaining, h = st.hash;
  Key ephR;
  std::memcpy(ephR.data(), &msg[12], 32);
  Kdf1(c, ephR);
  MixHash(h, ephR);
  // The same two secrets CreateResponse computed, reached from the opposite private keys. They
  // must be mixed in the same order, ephemeral first.
  auto ee = SharedSecret(st.ephemeralPrivate, ephR);
  auto se = SharedSecret(self.privateKey, ephR);
  if (!ee || !se) return std::nullopt;
  Kdf1(c, *ee);
  Kdf1(c, *se);
  Key out[3];
  Kdf(c, peer.presharedKey, out);
  c = out[0];
  MixHash(h, out[1]);
  // The text is empty, so nothing is written here; Open just needs a valid pointer.
  uint8_t empty[1];
  if (!Open(out[2], 0, msg.subspan(44, 16), h, empty)) return std::nullopt;

  Key t[2];
  Kdf(c, Bytes(), t);
  TransportKeys keys;
  // The reverse of CreateResponse: the initiator sends with the first key and receives with the
  // second.
  keys.send = t[0];
  keys.recv = t[1];
  keys.localIndex = st.localIndex;
  keys.remoteIndex = LoadLE32(&msg[4]);
  Wipe(c);
  return keys;
}

std::array<uint8_t, kCookieReplySize> CreateCookieReply(const Key& cookieKey, uint32_t receiverIndex,
                                                        const std::array<uint8_t, 16>& cookie, Bytes mac1) {
  std::array<uint8_t, kCookieReplySize> m{};
  m[0] = kTypeCookieReply;
  StoreLE32(&m[4], receiverIndex);
  // The key stays the same for a given public key, so the nonce must differ each time; 24 random
  // bytes make a repeat negligible.
  RandomBytes(std::span<uint8_t>(&m[8], 24));
  // The 16-byte cookie and its tag fill offsets 32 to 63. With mac1 as additional data, only the
  // sender of that very message can make use of the reply.
  XSeal(cookieKey, &m[8], cookie, mac1, &m[32]);
  return m;
}

// Pass the mac1 of the last message sent; a reply made for another one fails to open.
std::optional<std::array<uint8_t, 16>> ConsumeCookieReply(const Key& cookieKey, Bytes msg, Bytes mac1) {
  if (msg.size() != kCookieReplySize || msg[0] != kTypeCookieReply) return std::nullopt;
  std::array<uint8_t, 16> cookie;
  if (!XOpen(cookieKey, &msg[8], msg.subspan(32, 32), mac1, cookie.data())) return std::nullopt;
  return cookie;
}

}  // namespace wireguard
