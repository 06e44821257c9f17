#include "ovpn/trial_decrypt.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/text.h"
#include "ovpn/protocol.h"

namespace ovpn {

TrialDecrypt::~TrialDecrypt() { OPENSSL_cleanse(block_.data(), block_.size()); }

std::string TrialDecrypt::Try(std::span<const uint8_t> packet) const { return DebugTry(block_, packet); }

std::string DebugTry(const std::array<uint8_t, 256>& keyBlock, std::span<const uint8_t> packet) {
  const size_t n = packet.size();
  const size_t h = n > 0 ? ((packet[0] >> 3) == P_DATA_V2 ? 4 : 1) : 1;
  if (n < h + 4 + 16) return "hits=[] (packet too short to try)";
  const uint8_t* id = packet.data() + h;
  const uint8_t* keys[2] = {&keyBlock[0], &keyBlock[128]};
  const uint8_t* ivs[4] = {&keyBlock[64], &keyBlock[192], &keyBlock[0], &keyBlock[128]};
  struct Span {
    const uint8_t* p;
    size_t n;
  };
  const Span ads[4] = {{packet.data(), h + 4}, {id, 4}, {packet.data(), h}, {nullptr, 0}};
  // Tag right after the id, or in the last 16 bytes.
  const Span cts[2] = {{id + 4 + 16, n - h - 20}, {id + 4, n - h - 20}};
  const uint8_t* tags[2] = {id + 4, packet.data() + n - 16};

  std::vector<std::string> hits;
  std::vector<uint8_t> scratch(n + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  for (int k = 0; k < 2; k++)
    for (int v = 0; v < 4; v++)
      for (int a = 0; a < 4; a++)
        for (int o = 0; o < 2; o++)
          for (int t = 0; t < 2; t++) {
            uint8_t nonce[12];
            if (o == 0) {
              std::memcpy(nonce, id, 4);
              std::memcpy(nonce + 4, ivs[v], 8);
            } else {
              std::memcpy(nonce, ivs[v], 8);
              std::memcpy(nonce + 8, id, 4);
            }
            uint8_t tag[16];
            std::memcpy(tag, tags[t], 16);
            int len = 0;
            bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, keys[k], nonce) == 1;
            if (ads[a].n > 0) ok = ok && EVP_DecryptUpdate(c, nullptr, &len, ads[a].p, int(ads[a].n)) == 1;
            if (cts[t].n > 0) ok = ok && EVP_DecryptUpdate(c, scratch.data(), &len, cts[t].p, int(cts[t].n)) == 1;
            ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
                 EVP_DecryptFinal_ex(c, scratch.data() + cts[t].n, &len) == 1;
            if (ok) hits.push_back(fmt::format("key{} iv{} ad{} nonce{} tag{}", k, v, a, o, t));
          }
  EVP_CIPHER_CTX_free(c);
  OPENSSL_cleanse(scratch.data(), scratch.size());
  return "hits=" + base::FormatList(hits);
}

}  // namespace ovpn
