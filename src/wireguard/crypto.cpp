/*
 * Wraps OpenSSL and libsodium in the few primitives the tunnel's handshake and packets need. Hash,
 * Mac and Hmac are built on BLAKE2s, and Kdf chains Hmac calls into a run of keys. Seal and Open
 * share one cipher context per thread and the nonce layout made by Nonce, so both ends need only
 * agree on a counter. Setup failures mostly end in an exception through Fatal, while input a peer
 * can influence is answered with false or an empty optional.
 */
#include "wireguard/crypto.h"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sodium.h>

namespace wireguard {

namespace {

[[noreturn]] void Fatal(const char* what) { throw std::runtime_error(std::string("wireguard crypto: ") + what); }

struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};

// One context per thread, reused: creating one per packet costs more than
// the packet's encryption.
EVP_CIPHER_CTX* Ctx() {
  // Seal and Open initialise it anew with key and nonce, so nothing carries over between packets,
  // but a caller must finish one operation before starting another on the same thread.
  thread_local CipherCtx ctx;
  return ctx.c;
}

EVP_MAC* Blake2sMac() {
  // Fetched once and kept for the life of the process. A failed fetch is kept too, so later calls
  // throw as well.
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (m == nullptr) Fatal("no BLAKE2SMAC");
  return m;
}

// Four zero bytes, then the counter with its lowest byte first: counter 0x0102 gives out[4] =
// 0x02, out[5] = 0x01 and zeros elsewhere.
void Nonce(uint64_t counter, uint8_t out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; i++) out[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

Key Hash(std::initializer_list<Bytes> parts) {
  thread_local EVP_MD_CTX* md = EVP_MD_CTX_new();
  Key out;
  unsigned len = 0;
  if (!EVP_DigestInit_ex(md, EVP_blake2s256(), nullptr)) Fatal("digest init");
  // Parts are joined without separators, so {"ab", "c"} and {"a", "bc"} hash alike. Callers must
  // keep the part lengths unambiguous.
  for (auto p : parts) EVP_DigestUpdate(md, p.data(), p.size());
  EVP_DigestFinal_ex(md, out.data(), &len);
  return out;
}

std::array<uint8_t, 16> Mac(Bytes key, Bytes data) {
  std::array<uint8_t, 16> out;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(Blake2sMac());
  size_t size = 16, len = 0;
  // BLAKE2s takes its output length as a parameter of the hash, so this 16-byte MAC is not the
  // first half of a 32-byte one.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!EVP_MAC_init(ctx, key.data(), key.size(), params)) Fatal("mac init");
  EVP_MAC_update(ctx, data.data(), data.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  return out;
}

Key Hmac(const Key& key, Bytes data) {
  Key out;
  unsigned len = 0;
  if (!HMAC(EVP_blake2s256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
    Fatal("hmac");
  return out;
}

// Extracts t0 from the input, then expands it: the first key is Hmac(t0, 0x01), the second
// Hmac(t0, first key then 0x02), and so on. The first round has no previous key, so it hashes one
// byte and later ones 33. The round number is a single byte, which limits out to 255 keys.
void Kdf(const Key& chainingKey, Bytes input, std::span<Key> out) {
  Key t0 = Hmac(chainingKey, input);
  uint8_t buf[33];
  Key prev{};
  for (size_t i = 0; i < out.size(); i++) {
    size_t n = 0;
    if (i > 0) {
      std::memcpy(buf, prev.data(), 32);
      n = 32;
    }
    buf[n++] = static_cast<uint8_t>(i + 1);
    prev = Hmac(t0, Bytes(buf, n));
    out[i] = prev;
  }
  Wipe(t0);
  Wipe(buf);
}

Key PublicKey(const Key& privateKey) {
  Key out;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32);
  size_t len = 32;
  if (k == nullptr || !EVP_PKEY_get_raw_public_key(k, out.data(), &len)) Fatal("x25519 public key");
  EVP_PKEY_free(k);
  return out;
}

Key GeneratePrivateKey() {
  Key k;
  RandomBytes(k);
  // X25519 clamping: the low three bits are cleared, making the scalar a multiple of 8, the top
  // bit is cleared and bit 254 set. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

std::optional<Key> SharedSecret(const Key& privateKey, const Key& publicKey) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), 32);
  std::optional<Key> out;
  EVP_PKEY_CTX* ctx = priv ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  Key secret;
  size_t len = 32;
  // The chain stops at the first failure and leaves out empty. Failures do not return early, so
  // the wipe and the frees below run on either path; the frees accept null.
  if (ctx && pub && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, pub) > 0 &&
      EVP_PKEY_derive(ctx, secret.data(), &len) > 0 && len == 32) {
    static const Key zero{};
    if (!Equal(secret, zero)) out = secret;
  }
  Wipe(secret);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  return out;
}

bool IsLowOrder(const Key& publicKey) {
  // Clamped scalars are multiples of the cofactor, so one that is fixed
  // shows a point of small order as well as any.
  static const Key probe = GeneratePrivateKey();
  auto s = SharedSecret(probe, publicKey);
  if (!s) return true;
  Wipe(*s);
  return false;
}

void Seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out) {
  uint8_t nonce[12];
  Nonce(counter, nonce);
  EVP_CIPHER_CTX* c = Ctx();
  int len = 0;
  if (!EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce)) Fatal("seal init");
  // A null output marks this input as additional data, authenticated but not encrypted. It has to
  // go in before the text.
  if (!ad.empty()) EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(c, out, &len, plain.data(), static_cast<int>(plain.size()));
  // The tag exists only after the final call, and goes right behind the ciphertext.
  EVP_EncryptFinal_ex(c, out + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size());
}

// Splits sealed into ciphertext and a trailing 16-byte tag: 48 bytes hold 32 of text, and exactly
// 16 hold an empty text whose tag is still checked. Text is written to out before the tag is
// verified, so out counts only when this returns true.
bool Open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out) {
  if (sealed.size() < 16) return false;
  uint8_t nonce[12];
  Nonce(counter, nonce);
  EVP_CIPHER_CTX* c = Ctx();
  int len = 0;
  const size_t n = sealed.size() - 16;
  if (!EVP_DecryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, key.data(), nonce)) return false;
  if (!ad.empty()) EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  if (n > 0) EVP_DecryptUpdate(c, out, &len, sealed.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + n));
  return EVP_DecryptFinal_ex(c, out + n, &len) > 0;
}

void XSeal(const Key& key, const uint8_t* nonce24, Bytes plain, Bytes ad, uint8_t* out) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                             nonce24, key.data());
}

bool XOpen(const Key& key, const uint8_t* nonce24, Bytes sealed, Bytes ad, uint8_t* out) {
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                    ad.size(), nonce24, key.data()) == 0;
}

void RandomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) Fatal("random");
}

// Lengths are compared openly; the contents take the same time wherever they differ.
bool Equal(Bytes a, Bytes b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

// Unlike a plain memset, OPENSSL_cleanse is not optimised away when the buffer is never read
// again.
void Wipe(std::span<uint8_t> secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace wireguard
