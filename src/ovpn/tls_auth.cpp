#include "ovpn/tls_auth.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/bytes.h"

namespace ovpn {

namespace {

EVP_MAC* hmacAlgorithm() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (m == nullptr) throw std::runtime_error("ovpn: no HMAC in the crypto library");
  return m;
}

}  // namespace

const base::Error& ErrHMACMismatch() {
  static const base::Error e = base::Error::New("control packet HMAC mismatch");
  return e;
}

TlsAuth::~TlsAuth() {
  OPENSSL_cleanse(sendKey.data(), sendKey.size());
  OPENSSL_cleanse(recvKey.data(), recvKey.size());
}

void TlsAuth::MacInto(std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
                      uint8_t* out) const {
  static const uint8_t none = 0;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmacAlgorithm());
  const char* name = EVP_MD_get0_name(hash);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(name), 0),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), params) == 1;
  for (auto p : parts)
    if (ok && !p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx, out, &len, size) == 1 && len == size;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ovpn: HMAC failed");
}

void TlsAuth::Seal(std::span<uint8_t> p) {
  pid++;
  uint8_t* block = p.data() + kHeader + size;
  base::StoreBE32(block, pid);
  base::StoreBE32(block + 4, netTime);
  const size_t bodyAt = kHeader + Overhead();
  MacInto(SendKeyBytes(), {{block, kAuthBlock}, {p.data(), kHeader}, p.subspan(bodyAt)}, p.data() + kHeader);
}

base::Result<ControlWrap::Opened> TlsAuth::Open(std::span<const uint8_t> d) const {
  std::span<const uint8_t> body = d.subspan(kHeader);
  if (body.size() < size + kAuthBlock) return base::Error::New("short control packet");
  std::array<uint8_t, kMaxSize> want;
  MacInto(RecvKeyBytes(), {body.subspan(size, kAuthBlock), d.first(kHeader), body.subspan(size + kAuthBlock)},
          want.data());
  if (CRYPTO_memcmp(want.data(), body.data(), size) != 0) return ErrHMACMismatch();
  Opened o;
  o.pid = base::LoadBE32(body.data() + size);
  o.time = base::LoadBE32(body.data() + size + 4);
  o.body = body.subspan(size + kAuthBlock);
  return o;
}

std::vector<uint8_t> TlsAuth::Mac(std::span<const uint8_t> key,
                                  std::initializer_list<std::span<const uint8_t>> parts) const {
  std::vector<uint8_t> out(size);
  MacInto(key, parts, out.data());
  return out;
}

base::Result<std::optional<TlsAuth>> TlsAuth::Create(const std::optional<StaticKey>& key, int64_t keyDir,
                                                std::string_view digest, uint32_t netTime) {
  if (!key) return std::optional<TlsAuth>();
  const EVP_MD* md = nullptr;
  if (digest == "SHA1")
    md = EVP_sha1();
  else if (digest == "SHA256")
    md = EVP_sha256();
  else if (digest == "SHA512")
    md = EVP_sha512();
  else
    return base::Error::New(fmt::format("tls-auth digest {} is not supported", digest));

  std::optional<TlsAuth> a(std::in_place);
  a->hash = md;
  a->size = static_cast<size_t>(EVP_MD_get_size(md));
  // Of the four 64-byte slots only the second and the fourth are HMAC keys.
  size_t send = 64, recv = 64;
  if (keyDir == 0) {
    recv = 192;
  } else if (keyDir == 1) {
    send = 192;
  }
  std::copy_n(key->begin() + send, a->size, a->sendKey.begin());
  std::copy_n(key->begin() + recv, a->size, a->recvKey.begin());
  a->netTime = netTime;
  return a;
}

}  // namespace ovpn
