// The OpenVPN data channel's seal and open on 1,400-byte packets, beside raw
// OpenSSL doing the same work on the same buffers: AES-GCM and
// ChaCha20-Poly1305 (context keyed once; per packet: nonce, associated
// data, update, final and tag), AES-CBC with an HMAC (contexts keyed once;
// per packet: a random IV, CBC over packet id and payload with padding, the
// HMAC over IV and ciphertext, checked before decryption on open), and
// frame followed by seal as a session sends an IP packet. Rounds
// alternate which side goes first; figures are medians over the rounds.
//
//   ovpn_bench [rounds, default 41] [packets per round, default 2048]
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovpn/data.h"

using namespace ovpn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPayload = 1400;

KeySlots Slots(bool server) {
  KeySlots s;
  for (size_t i = 0; i < 4; i++)
    for (size_t j = 0; j < 64; j++) s[i][j] = static_cast<uint8_t>(i * 64 + j * 11 + 1);
  if (server) return {s[2], s[3], s[0], s[1]};
  return s;
}

DataChannel Make(const std::string& cipher, const std::string& auth, bool server) {
  auto r = DataChannel::Create(cipher, 0, 0, false, 0, Slots(server), auth);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The raw AEAD cipher with the same layout: header (4), packet id (4), tag (16), ciphertext.
struct Raw {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  uint8_t sendIV[8], recvIV[8];
  uint32_t id = 0;

  Raw(const std::string& cipher, const std::string&) {
    const EVP_CIPHER* c = cipher == "AES-128-GCM"         ? EVP_aes_128_gcm()
                          : cipher == "CHACHA20-POLY1305" ? EVP_chacha20_poly1305()
                                                          : EVP_aes_256_gcm();
    auto s = Slots(false);
    EVP_EncryptInit_ex(enc, c, nullptr, s[0].data(), nullptr);
    EVP_DecryptInit_ex(dec, c, nullptr, s[2].data(), nullptr);
    std::memcpy(sendIV, s[1].data(), 8);
    std::memcpy(recvIV, s[3].data(), 8);
  }
  ~Raw() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  void seal(uint8_t* p) {
    const uint32_t v = ++id;
    p[0] = 0x48, p[1] = 0, p[2] = 0, p[3] = 0;
    p[4] = uint8_t(v >> 24), p[5] = uint8_t(v >> 16), p[6] = uint8_t(v >> 8), p[7] = uint8_t(v);
    uint8_t nonce[12];
    std::memcpy(nonce, p + 4, 4);
    std::memcpy(nonce + 4, sendIV, 8);
    int len;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(enc, nullptr, &len, p, 8);
    EVP_EncryptUpdate(enc, p + 24, &len, p + 24, int(kPayload));
    EVP_EncryptFinal_ex(enc, p + 24 + kPayload, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, p + 8);
  }
  bool open(uint8_t* p) {
    uint8_t nonce[12];
    std::memcpy(nonce, p + 4, 4);
    std::memcpy(nonce + 4, recvIV, 8);
    int len;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(dec, nullptr, &len, p, 8);
    EVP_DecryptUpdate(dec, p + 24, &len, p + 24, int(kPayload));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, p + 8);
    return EVP_DecryptFinal_ex(dec, p + 24 + kPayload, &len) == 1;
  }
};

// Raw AES-CBC with an HMAC in OpenVPN's layout: header (4), HMAC, IV (16),
// CBC(packet id (4) || payload || padding).
struct RawCbc {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX *sendMac = nullptr, *recvMac = nullptr;
  size_t mac = 0;
  uint32_t id = 0;

  RawCbc(const std::string& cipher, const std::string& digest) {
    const EVP_CIPHER* c = cipher == "AES-128-CBC" ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    sendMac = EVP_MAC_CTX_new(m);
    recvMac = EVP_MAC_CTX_new(m);
    EVP_MAC_free(m);
    EVP_MD* md = EVP_MD_fetch(nullptr, digest.c_str(), nullptr);
    mac = size_t(EVP_MD_get_size(md));
    EVP_MD_free(md);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest.c_str()), 0),
                           OSSL_PARAM_construct_end()};
    auto s = Slots(false);
    EVP_MAC_init(sendMac, s[1].data(), mac, params);
    EVP_MAC_init(recvMac, s[3].data(), mac, params);
    EVP_EncryptInit_ex(enc, c, nullptr, s[0].data(), nullptr);
    EVP_DecryptInit_ex(dec, c, nullptr, s[2].data(), nullptr);
  }
  ~RawCbc() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MAC_CTX_free(sendMac);
    EVP_MAC_CTX_free(recvMac);
  }
  void seal(uint8_t* p) {
    const uint32_t v = ++id;
    p[0] = 0x48, p[1] = 0, p[2] = 0, p[3] = 0;
    uint8_t* iv = p + 4 + mac;
    uint8_t* ct = iv + 16;
    RAND_bytes(iv, 16);
    ct[0] = uint8_t(v >> 24), ct[1] = uint8_t(v >> 16), ct[2] = uint8_t(v >> 8), ct[3] = uint8_t(v);
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, ct, &len, ct, int(4 + kPayload));
    EVP_EncryptFinal_ex(enc, ct + len, &fin);
    size_t out = 0;
    EVP_MAC_init(sendMac, nullptr, 0, nullptr);
    EVP_MAC_update(sendMac, iv, 16 + size_t(len + fin));
    EVP_MAC_final(sendMac, p + 4, &out, mac);
  }
  bool open(uint8_t* p) {
    uint8_t* iv = p + 4 + mac;
    uint8_t* ct = iv + 16;
    const size_t clen = (4 + kPayload) / 16 * 16 + 16;
    uint8_t want[64];
    size_t out = 0;
    EVP_MAC_init(recvMac, nullptr, 0, nullptr);
    EVP_MAC_update(recvMac, iv, 16 + clen);
    EVP_MAC_final(recvMac, want, &out, sizeof want);
    if (CRYPTO_memcmp(want, p + 4, mac) != 0) return false;
    int len = 0, fin = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, ct, &len, ct, int(clen));
    return EVP_DecryptFinal_ex(dec, ct + len, &fin) == 1;
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
double Seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <typename RawT>
void Run(const std::string& cipher, const std::string& auth, int rounds, size_t packets) {
  auto ours = Make(cipher, auth, false);
  auto server = Make(cipher, auth, true);
  RawT raw(cipher, auth);
  Framed whole;
  std::vector<uint8_t> payload(kPayload);
  whole.body = payload;
  const size_t size = ours.SealedSize(whole);
  const std::string name = auth.empty() ? cipher : cipher + "/" + auth;
  std::vector<uint8_t> a(packets * size), b(packets * size);
  for (size_t i = 0; i < a.size(); i++) a[i] = b[i] = uint8_t(i * 7);

  std::vector<double> sealOurs, sealRaw, openOurs, openRaw, sealRatio, openRatio, frameOurs, frameRaw, frameRatio;
  bool failed = false;
  for (int r = 0; r < rounds; r++) {
    // Seal in place: the payload already sits behind room for header, id and tag.
    auto ourSeal = [&] {
      for (size_t i = 0; i < packets; i++) {
        std::span<uint8_t> buf(&a[i * size], size);
        Framed f;
        f.body = buf.subspan(ours.Overhead(), kPayload);
        failed |= !ours.Seal(f, buf).ok();
      }
    };
    auto rawSeal = [&] {
      for (size_t i = 0; i < packets; i++) raw.seal(&b[i * size]);
    };
    // What the session does per IP packet: frame, then seal in place.
    auto ourFrameSeal = [&] {
      for (size_t i = 0; i < packets; i++) {
        std::span<uint8_t> buf(&a[i * size], size);
        auto list = ours.Frame(buf.subspan(ours.Headroom(), kPayload));
        failed |= !list.ok() || !ours.Seal((*list)[0], buf).ok();
      }
    };
    double so, sr, fo, fr;
    if (r % 2 == 0) {
      so = Seconds(ourSeal), sr = Seconds(rawSeal), fo = Seconds(ourFrameSeal), fr = Seconds(rawSeal);
    } else {
      fr = Seconds(rawSeal), fo = Seconds(ourFrameSeal), sr = Seconds(rawSeal), so = Seconds(ourSeal);
    }

    // Open in place: fresh packets from the server side each round, one copy each.
    for (size_t i = 0; i < packets; i++) {
      std::span<uint8_t> buf(&a[i * size], size);
      Framed f;
      f.body = buf.subspan(server.Overhead(), kPayload);
      failed |= !server.Seal(f, buf).ok();
    }
    std::memcpy(b.data(), a.data(), a.size());
    auto ourOpen = [&] {
      for (size_t i = 0; i < packets; i++) {
        auto got = ours.Open(std::span<uint8_t>(&a[i * size], size));
        failed |= !got.ok() || !got->has_value();
      }
    };
    auto rawOpen = [&] {
      for (size_t i = 0; i < packets; i++) failed |= !raw.open(&b[i * size]);
    };
    double oo, orw;
    if (r % 2 == 0) {
      oo = Seconds(ourOpen), orw = Seconds(rawOpen);
    } else {
      orw = Seconds(rawOpen), oo = Seconds(ourOpen);
    }
    sealOurs.push_back(so), sealRaw.push_back(sr), openOurs.push_back(oo), openRaw.push_back(orw);
    sealRatio.push_back(sr / so), openRatio.push_back(orw / oo);
    frameOurs.push_back(fo), frameRaw.push_back(fr), frameRatio.push_back(fr / fo);
  }
  if (failed) {
    std::fprintf(stderr, "a packet failed to seal or open\n");
    std::exit(1);
  }
  auto row = [&](const char* what, const std::vector<double>& o, const std::vector<double>& rw,
                 const std::vector<double>& ratio) {
    const double to = Median(o), tr = Median(rw);
    std::printf("%-10s %-18s %10.0f %12.0f %10.0f %12.0f %9.3f\n", what, name.c_str(), packets * kPayload / to / 1e6,
                packets / to, packets * kPayload / tr / 1e6, packets / tr, Median(ratio));
  };
  row("seal", sealOurs, sealRaw, sealRatio);
  row("open", openOurs, openRaw, openRatio);
  row("frame+seal", frameOurs, frameRaw, frameRatio);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 41;
  const size_t packets = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2048;
  std::printf("data channel, %zu-byte packets, P_DATA_V2, %zu packets per round, median of %d rounds\n", kPayload,
              packets, rounds);
  std::printf("%-10s %-18s %10s %12s %10s %12s %9s\n", "", "cipher", "ours MB/s", "ours pkt/s", "raw MB/s",
              "raw pkt/s", "ours/raw");
  for (const char* c : {"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"}) Run<Raw>(c, "", rounds, packets);
  for (const char* d : {"SHA1", "SHA256", "SHA512"}) Run<RawCbc>("AES-256-CBC", d, rounds, packets);
  Run<RawCbc>("AES-128-CBC", "SHA256", rounds, packets);
  return 0;
}
