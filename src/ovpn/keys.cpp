#include "ovpn/keys.h"

#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ovpn {

namespace {

constexpr size_t kMaxText = 0xFFFE;  // the length field holds the length plus 1
constexpr size_t kServerHeader = 71;

void cleanse(std::vector<uint8_t>& v) { OPENSSL_cleanse(v.data(), v.size()); }

// HMAC of the parts with the given digest; out has room for its size.
void hmac(const EVP_MD* md, std::span<const uint8_t> key, std::initializer_list<std::span<const uint8_t>> parts,
          uint8_t* out) {
  static EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  static const uint8_t none = 0;
  EVP_MAC_CTX* ctx = alg ? EVP_MAC_CTX_new(alg) : nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_end()};
  size_t len = 0;
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), params) == 1;
  for (auto p : parts)
    if (ok && !p.empty()) ok = EVP_MAC_update(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx, out, &len, EVP_MAX_MD_SIZE) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("ovpn: HMAC failed");
}

void putText(std::vector<uint8_t>& m, std::string_view s) {
  const size_t n = s.size() + 1;
  m.push_back(static_cast<uint8_t>(n >> 8));
  m.push_back(static_cast<uint8_t>(n));
  m.insert(m.end(), s.begin(), s.end());
  m.push_back(0);
}

}  // namespace

KeySource::~KeySource() {
  OPENSSL_cleanse(preMaster.data(), preMaster.size());
  OPENSSL_cleanse(random1.data(), random1.size());
  OPENSSL_cleanse(random2.data(), random2.size());
}

DataKeys::~DataKeys() {
  OPENSSL_cleanse(slots.data(), sizeof(slots));
  OPENSSL_cleanse(block.data(), block.size());
}

base::Result<KeySource> KeySource::Create() {
  KeySource ks;
  for (auto part : {std::span<uint8_t>(ks.preMaster), std::span<uint8_t>(ks.random1), std::span<uint8_t>(ks.random2)})
    if (RAND_bytes(part.data(), static_cast<int>(part.size())) != 1)
      return base::Error::New("the random source failed");
  return ks;
}

std::string OptionsString(const Config& cfg) {
  std::string s = "V4,dev-type tun,link-mtu 1570,tun-mtu 1500,proto UDPv4";
  if (cfg.CompLZO) s += ",comp-lzo";
  s += ",cipher " + cfg.Cipher;
  s += ",auth " + cfg.Auth;
  s += ",keysize 256";
  if (cfg.TLSAuth) s += ",tls-auth";
  s += ",key-method 2,tls-client";
  return s;
}

std::string PeerInfo(const Config& cfg) {
  std::string ciphers;
  for (const auto& c : cfg.DataCiphers) ciphers += (ciphers.empty() ? "" : ":") + c;
  return "IV_VER=2.5.9\n"
         "IV_PLAT=win\n"
         // Data V2, push requested without waiting, and keys from the TLS
         // exporter when the server agrees.
         "IV_PROTO=14\n"
         "IV_NCP=2\n"
         "IV_CIPHERS=" + ciphers + "\n"
         // What a server may compress with: this client decompresses both.
         "IV_LZO=1\n"
         "IV_LZ4=1\n"
         "IV_LZ4v2=1\n"
         "IV_COMP_STUB=1\n"
         "IV_COMP_STUBv2=1\n"
         "IV_TCPNL=1\n";
}

base::Result<std::vector<uint8_t>> ClientKeyMessage(const KeySource& ks, std::string_view options,
                                                    std::string_view username, std::string_view password,
                                                    std::string_view info) {
  // Only names and the limit go in the text: never the value itself.
  const std::pair<std::string_view, const char*> texts[] = {
      {options, "options string"}, {username, "user name"}, {password, "password"}, {info, "peer information"}};
  for (auto [text, what] : texts)
    if (text.size() > kMaxText)
      return base::Error::New(fmt::format("the {} is too long for the key message (at most {} bytes)", what, kMaxText));

  std::vector<uint8_t> m;
  m.reserve(129 + options.size() + username.size() + password.size() + info.size());
  m.insert(m.end(), {0, 0, 0, 0, 2});
  m.insert(m.end(), ks.preMaster.begin(), ks.preMaster.end());
  m.insert(m.end(), ks.random1.begin(), ks.random1.end());
  m.insert(m.end(), ks.random2.begin(), ks.random2.end());
  for (auto [text, what] : texts) putText(m, text);
  return m;
}

base::Result<ServerKeyMessage> ParseServerKeyMessage(std::span<const uint8_t> in) {
  ServerKeyMessage r;
  if (in.size() < kServerHeader) return r;
  if (in[0] != 0 || in[1] != 0 || in[2] != 0 || in[3] != 0 || in[4] != 2)
    return base::Error::New("unexpected key method message from server");
  const size_t len = (size_t{in[69]} << 8) | in[70];
  if (in.size() < kServerHeader + len) return r;
  KeySource& ks = r.source.emplace();
  std::memcpy(ks.random1.data(), in.data() + 5, 32);
  std::memcpy(ks.random2.data(), in.data() + 37, 32);
  std::string_view opts(reinterpret_cast<const char*>(in.data()) + kServerHeader, len);
  while (!opts.empty() && opts.back() == '\0') opts.remove_suffix(1);
  r.options = std::string(opts);
  r.consumed = kServerHeader + len;
  return r;
}

std::vector<uint8_t> PHash(const EVP_MD* hash, std::span<const uint8_t> secret, std::span<const uint8_t> seed,
                           size_t n) {
  const size_t h = static_cast<size_t>(EVP_MD_get_size(hash));
  std::vector<uint8_t> out;
  out.reserve(n + h);
  std::array<uint8_t, EVP_MAX_MD_SIZE> a, chunk;
  hmac(hash, secret, {seed}, a.data());  // A(1)
  while (out.size() < n) {
    hmac(hash, secret, {std::span<const uint8_t>(a.data(), h), seed}, chunk.data());
    out.insert(out.end(), chunk.begin(), chunk.begin() + h);
    hmac(hash, secret, {std::span<const uint8_t>(a.data(), h)}, a.data());  // A(i+1)
  }
  OPENSSL_cleanse(a.data(), a.size());
  OPENSSL_cleanse(chunk.data(), chunk.size());
  OPENSSL_cleanse(out.data() + n, out.size() - n);
  out.resize(n);
  return out;
}

std::vector<uint8_t> Prf10(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> seed,
                           size_t n) {
  const size_t half = (secret.size() + 1) / 2;
  std::vector<uint8_t> fullSeed(label.begin(), label.end());
  fullSeed.insert(fullSeed.end(), seed.begin(), seed.end());
  std::vector<uint8_t> out = PHash(EVP_md5(), secret.first(half), fullSeed, n);
  std::vector<uint8_t> other = PHash(EVP_sha1(), secret.last(half), fullSeed, n);
  for (size_t i = 0; i < n; i++) out[i] ^= other[i];
  cleanse(other);
  cleanse(fullSeed);
  return out;
}

DataKeys DataKeysFromBlock(std::span<const uint8_t, 256> block) {
  DataKeys k;
  std::memcpy(k.block.data(), block.data(), 256);
  for (size_t i = 0; i < 4; i++) std::memcpy(k.slots[i].data(), block.data() + 64 * i, 64);
  return k;
}

DataKeys DeriveDataKeys(const KeySource& client, const KeySource& server, std::span<const uint8_t, 8> clientSession,
                        std::span<const uint8_t, 8> serverSession) {
  std::array<uint8_t, 64> seed1;
  std::memcpy(seed1.data(), client.random1.data(), 32);
  std::memcpy(seed1.data() + 32, server.random1.data(), 32);
  std::vector<uint8_t> master = Prf10(client.preMaster, "OpenVPN master secret", seed1, 48);

  std::array<uint8_t, 80> seed2;
  std::memcpy(seed2.data(), client.random2.data(), 32);
  std::memcpy(seed2.data() + 32, server.random2.data(), 32);
  std::memcpy(seed2.data() + 64, clientSession.data(), 8);
  std::memcpy(seed2.data() + 72, serverSession.data(), 8);
  std::vector<uint8_t> block = Prf10(master, "OpenVPN key expansion", seed2, 256);

  DataKeys k = DataKeysFromBlock(std::span<const uint8_t, 256>(block.data(), 256));
  cleanse(block);
  cleanse(master);
  OPENSSL_cleanse(seed1.data(), seed1.size());
  OPENSSL_cleanse(seed2.data(), seed2.size());
  return k;
}

}  // namespace ovpn
