#include "ovpn/tls_crypt.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/bytes.h"
#include "ovpn/tls_auth.h"

namespace ovpn {

namespace {

// The 17 bytes the tag covers before the plaintext: opcode and key id,
// session id, packet id and time.
constexpr size_t kCovered = ControlWrap::kHeader + TlsCrypt::kIdBlock;

void Tag(const std::array<uint8_t, 32>& key, std::span<const uint8_t> head, std::span<const uint8_t> plain,
         uint8_t* out) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
            EVP_MAC_update(ctx, head.data(), head.size()) == 1 &&
            (plain.empty() || EVP_MAC_update(ctx, plain.data(), plain.size()) == 1) &&
            EVP_MAC_final(ctx, out, &len, TlsCrypt::kTag) == 1 && len == TlsCrypt::kTag;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::runtime_error("ovpn: tls-crypt HMAC failed");
}

// AES-256-CTR from `in` to `out` (which may be the same), IV the tag's first 16 bytes.
void Ctr(const std::array<uint8_t, 32>& key, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t n) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv) == 1 &&
            (n == 0 || EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1) &&
            EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ovpn: tls-crypt cipher failed");
}

}  // namespace

TlsCrypt::TlsCrypt(const StaticKey& key, uint32_t netTime, bool server) : netTime_(netTime) {
  // Four 64-byte slots: server's cipher and HMAC keys, then the client's.
  const size_t mine = server ? 0 : 128, theirs = server ? 128 : 0;
  std::copy_n(key.begin() + mine, 32, sendCipher_.begin());
  std::copy_n(key.begin() + mine + 64, 32, sendMac_.begin());
  std::copy_n(key.begin() + theirs, 32, recvCipher_.begin());
  std::copy_n(key.begin() + theirs + 64, 32, recvMac_.begin());
}

// Early negotiation: the first byte 0x0F, no flags in the second.
constexpr uint32_t kEarlyNegotiation = 0x0F000000;

TlsCrypt::TlsCrypt(const StaticKey& key, std::vector<uint8_t> wrapped, uint32_t netTime)
    : TlsCrypt(key, netTime, false) {
  wrapped_ = std::move(wrapped);
  pid_ = kEarlyNegotiation - 1;  // the hard reset carries it; later packets count on from there
}

void TlsCrypt::WriteTrailer(std::span<uint8_t> out) const {
  std::copy_n(wrapped_.begin(), std::min(out.size(), wrapped_.size()), out.begin());
}

TlsCrypt::~TlsCrypt() {
  for (auto* k : {&sendCipher_, &sendMac_, &recvCipher_, &recvMac_}) OPENSSL_cleanse(k->data(), k->size());
}

void TlsCrypt::Seal(std::span<uint8_t> p) {
  pid_++;
  uint8_t* id = p.data() + kHeader;
  base::StoreBE32(id, pid_);
  base::StoreBE32(id + 4, netTime_);
  uint8_t* tag = id + kIdBlock;
  std::span<uint8_t> body = p.subspan(kCovered + kTag);
  Tag(sendMac_, p.first(kCovered), body, tag);
  Ctr(sendCipher_, tag, body.data(), body.data(), body.size());
}

base::Result<ControlWrap::Opened> TlsCrypt::Open(std::span<const uint8_t> d) const {
  if (d.size() < kCovered + kTag) return base::Error::New("short control packet");
  const uint8_t* tag = d.data() + kCovered;
  std::span<const uint8_t> sealed = d.subspan(kCovered + kTag);
  Opened o;
  o.plain.resize(sealed.size());
  Ctr(recvCipher_, tag, sealed.data(), o.plain.data(), sealed.size());
  std::array<uint8_t, kTag> want;
  Tag(recvMac_, d.first(kCovered), o.plain, want.data());
  if (CRYPTO_memcmp(want.data(), tag, kTag) != 0) return ErrHMACMismatch();
  o.pid = base::LoadBE32(d.data() + kHeader);
  o.time = base::LoadBE32(d.data() + kHeader + 4);
  o.body = o.plain;
  return o;
}

}  // namespace ovpn
