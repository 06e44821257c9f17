// AES-CBC with an HMAC, OpenVPN's data channel format before AEAD ciphers:
//   HMAC(IV || ciphertext) || IV || CBC(packet id || framed packet, PKCS#7)
// The HMAC covers neither the opcode nor the peer id; the packet id is
// read only after the HMAC holds and the packet is decrypted. The cipher
// keys come from slots 0 (send) and 2 (receive), the HMAC keys from the
// first digest-size bytes of slots 1 and 3.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/bytes.h"
#include "ovpn/data_cipher.h"

namespace ovpn {

namespace {

constexpr size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
using Mac = std::unique_ptr<EVP_MAC_CTX, MacFree>;

Mac NewHmac(const char* digest, const uint8_t* key, size_t n) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return nullptr;
  Mac ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key, n, params) != 1) return nullptr;
  return ctx;
}

class CbcHmac final : public DataCipher {
 public:
  static base::Result<std::unique_ptr<DataCipher>> New(const EVP_CIPHER* c, const char* digest, size_t macLen,
                                                       const KeySlots& slots) {
    auto a = std::make_unique<CbcHmac>();
    a->macLen_ = macLen;
    a->send_.reset(EVP_CIPHER_CTX_new());
    a->recv_.reset(EVP_CIPHER_CTX_new());
    a->sendMac_ = NewHmac(digest, slots[1].data(), macLen);
    a->recvMac_ = NewHmac(digest, slots[3].data(), macLen);
    // The key schedules are made here once; each packet only sets its IV.
    if (!a->send_ || !a->recv_ || !a->sendMac_ || !a->recvMac_ ||
        EVP_EncryptInit_ex(a->send_.get(), c, nullptr, slots[0].data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(a->recv_.get(), c, nullptr, slots[2].data(), nullptr) != 1)
      return base::Error::New("data channel: cipher setup failed");
    return std::unique_ptr<DataCipher>(std::move(a));
  }

  // HMAC, IV and the packet id in front of the framed packet.
  size_t Overhead() const override { return macLen_ + kBlock + 4; }
  size_t Padding(size_t framed) const override { return kBlock - (4 + framed) % kBlock; }

  bool Seal(uint8_t* p, size_t h, uint32_t id, const Framed& f) override {
    uint8_t* iv = p + h + macLen_;
    uint8_t* dst = iv + kBlock;  // the packet id, then the framed packet, encrypted where they lie
    if (RAND_bytes(iv, kBlock) != 1) return false;
    base::StoreBE32(dst, id);
    const bool inPlace = f.body.data() == dst + 4 + f.prefixLen;
    std::memcpy(dst + 4, f.prefix.data(), f.prefixLen);
    EVP_CIPHER_CTX* c = send_.get();
    int len = 0, total = 0;
    bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1;
    if (inPlace) {
      ok = ok && EVP_EncryptUpdate(c, dst, &len, dst, int(4 + f.size())) == 1;
      total = len;
    } else {
      // Whole blocks only while the body lies elsewhere: the rest waits in
      // the cipher's buffer, and no output overtakes unread input.
      ok = ok && EVP_EncryptUpdate(c, dst, &len, dst, int(4 + f.prefixLen)) == 1;
      total = len;
      if (ok && !f.body.empty()) {
        ok = EVP_EncryptUpdate(c, dst + total, &len, f.body.data(), int(f.body.size())) == 1;
        total += len;
      }
    }
    ok = ok && EVP_EncryptFinal_ex(c, dst + total, &len) == 1;
    total += len;
    size_t macOut = 0;
    return ok && size_t(total) == 4 + f.size() + Padding(f.size()) && EVP_MAC_init(sendMac_.get(), nullptr, 0, nullptr) == 1 &&
           EVP_MAC_update(sendMac_.get(), iv, kBlock + size_t(total)) == 1 &&
           EVP_MAC_final(sendMac_.get(), p + h, &macOut, macLen_) == 1 && macOut == macLen_;
  }

  // The packet id is encrypted: nothing to read before the HMAC holds.
  std::optional<uint32_t> PeekID(const uint8_t*, size_t, size_t) const override { return std::nullopt; }

  std::optional<size_t> Open(const uint8_t* in, size_t n, size_t h, uint8_t* out, size_t outCap,
                             uint32_t& id) override {
    if (n < h + macLen_ + kBlock + kBlock) return std::nullopt;
    const uint8_t* iv = in + h + macLen_;
    const uint8_t* ct = iv + kBlock;
    const size_t clen = n - h - macLen_ - kBlock;
    if (clen % kBlock != 0) return std::nullopt;
    uint8_t mac[EVP_MAX_MD_SIZE];
    size_t macOut = 0;
    if (EVP_MAC_init(recvMac_.get(), nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(recvMac_.get(), iv, kBlock + clen) != 1 ||
        EVP_MAC_final(recvMac_.get(), mac, &macOut, sizeof mac) != 1 || macOut != macLen_ ||
        CRYPTO_memcmp(mac, in + h, macLen_) != 0)
      return std::nullopt;
    // In place the packet id is decrypted over its own ciphertext, just
    // in front of `out`; elsewhere it lands at out and the framed packet after it.
    const bool inPlace = out == ct + 4;
    uint8_t* dst = inPlace ? out - 4 : out;
    if (!inPlace && outCap < clen) return std::nullopt;
    // Decrypting in place would lose the IV the next block needs: OpenSSL
    // keeps it, whichever buffer it writes.
    EVP_CIPHER_CTX* c = recv_.get();
    int len = 0, total = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(c, dst, &len, ct, int(clen)) != 1)
      return std::nullopt;
    total = len;
    if (EVP_DecryptFinal_ex(c, dst + total, &len) != 1) return std::nullopt;
    total += len;
    if (total < 4) return std::nullopt;
    id = base::LoadBE32(dst);
    if (!inPlace && total > 4) std::memmove(out, out + 4, size_t(total) - 4);
    return size_t(total) - 4;
  }

 private:
  Ctx send_, recv_;
  Mac sendMac_, recvMac_;
  size_t macLen_ = 0;
};

}  // namespace

bool IsCbcCipher(std::string_view name) {
  return name == "AES-128-CBC" || name == "AES-192-CBC" || name == "AES-256-CBC";
}

base::Result<std::unique_ptr<DataCipher>> NewCbcHmac(std::string_view name, std::string_view auth,
                                                     const KeySlots& slots) {
  const EVP_CIPHER* c = name == "AES-128-CBC"   ? EVP_aes_128_cbc()
                        : name == "AES-192-CBC" ? EVP_aes_192_cbc()
                        : name == "AES-256-CBC" ? EVP_aes_256_cbc()
                                                : nullptr;
  if (!c) return base::Error::New(fmt::format("data cipher {} is not supported", name));
  if (auth == "SHA1") return CbcHmac::New(c, "SHA1", 20, slots);
  if (auth == "SHA256") return CbcHmac::New(c, "SHA256", 32, slots);
  if (auth == "SHA512") return CbcHmac::New(c, "SHA512", 64, slots);
  return base::Error::New(fmt::format("data cipher {} with auth {} is not supported ({})", name, auth, kCbcDigests));
}

}  // namespace ovpn
