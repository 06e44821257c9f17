// The AEAD ciphers as OpenVPN's data channel uses them (AES-GCM and
// ChaCha20-Poly1305 alike): the 4-byte packet id, then the tag, then the
// ciphertext; the nonce is the packet id and the key's 8-byte implicit IV;
// the associated data is the packet id (with the opcode and peer id for
// P_DATA_V2).
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/bytes.h"
#include "ovpn/data_cipher.h"

namespace ovpn {

namespace {

constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

class Aead final : public DataCipher {
 public:
  ~Aead() override {
    OPENSSL_cleanse(sendIV_.data(), sendIV_.size());
    OPENSSL_cleanse(recvIV_.data(), recvIV_.size());
  }
  static base::Result<std::unique_ptr<DataCipher>> New(const EVP_CIPHER* c, const KeySlots& slots) {
    auto a = std::make_unique<Aead>();
    a->send_.reset(EVP_CIPHER_CTX_new());
    a->recv_.reset(EVP_CIPHER_CTX_new());
    // The key schedules are made here once; each packet only sets its nonce.
    if (!a->send_ || !a->recv_ || EVP_EncryptInit_ex(a->send_.get(), c, nullptr, slots[0].data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(a->recv_.get(), c, nullptr, slots[2].data(), nullptr) != 1)
      return base::Error::New("data channel: cipher setup failed");
    std::memcpy(a->sendIV_.data(), slots[1].data(), 8);
    std::memcpy(a->recvIV_.data(), slots[3].data(), 8);
    return std::unique_ptr<DataCipher>(std::move(a));
  }

  size_t Overhead() const override { return 4 + kTagSize; }

  bool Seal(uint8_t* p, size_t h, uint32_t id, const Framed& f) override {
    base::StoreBE32(p + h, id);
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
    return ok && EVP_EncryptFinal_ex(c, dst + f.size(), &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, p + h + 4) == 1;
  }

  std::optional<uint32_t> PeekID(const uint8_t* in, size_t, size_t h) const override {
    return base::LoadBE32(in + h);
  }

  std::optional<size_t> Open(const uint8_t* in, size_t n, size_t h, uint8_t* out, size_t,
                             uint32_t& id) override {
    const size_t clen = n - h - 4 - kTagSize;
    id = base::LoadBE32(in + h);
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
      // Decrypted in place, the datagram is no longer what arrived; both
      // are stream ciphers, which undo themselves, so a diagnostic still
      // sees the packet as sent.
      if (out == in + h + 4 + kTagSize && clen > 0 && EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1)
        EVP_DecryptUpdate(c, out, &len, out, int(clen));
      return std::nullopt;
    }
    return clen;
  }

 private:
  Ctx send_, recv_;
  std::array<uint8_t, 8> sendIV_{}, recvIV_{};
};

}  // namespace

bool IsAeadCipher(std::string_view name) {
  return name == "AES-128-GCM" || name == "AES-256-GCM" || name == "CHACHA20-POLY1305";
}

base::Result<std::unique_ptr<DataCipher>> DataCipher::Create(std::string_view name, std::string_view auth,
                                                             const KeySlots& slots) {
  if (IsCbcCipher(name)) return NewCbcHmac(name, auth, slots);
  if (name == "AES-128-GCM") return Aead::New(EVP_aes_128_gcm(), slots);
  if (name == "AES-256-GCM") return Aead::New(EVP_aes_256_gcm(), slots);
  if (name == "CHACHA20-POLY1305") return Aead::New(EVP_chacha20_poly1305(), slots);
  return base::Error::New(fmt::format("data cipher {} is not supported ({})", name, kDataCiphers));
}

}  // namespace ovpn
