// The WireGuard protocol's primitives: BLAKE2s hashing, keyed BLAKE2s,
// HMAC-BLAKE2s and the Noise KDF, X25519, (X)ChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wireguard {

using Key = std::array<uint8_t, 32>;
using Bytes = std::span<const uint8_t>;

// BLAKE2s-256 of the concatenation of the parts.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
std::array<uint8_t, 16> Mac(Bytes key, Bytes data);
Key Hmac(const Key& key, Bytes data);
// The Noise KDF: n derived keys from a chaining key and input.
void Kdf(const Key& chainingKey, Bytes input, std::span<Key> out);

// X25519.
Key PublicKey(const Key& privateKey);
Key GeneratePrivateKey();
// Fails for a low-order public key (an all-zero shared secret).
std::optional<Key> SharedSecret(const Key& privateKey, const Key& publicKey);

// True for a public key of small order: any shared secret with it is zero.
bool IsLowOrder(const Key& publicKey);

// ChaCha20-Poly1305 with a 64-bit little-endian counter as the nonce.
void Seal(const Key& key, uint64_t counter, Bytes plain, Bytes ad, uint8_t* out);  // plain.size() + 16
bool Open(const Key& key, uint64_t counter, Bytes sealed, Bytes ad, uint8_t* out);  // sealed.size() - 16
// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XSeal(const Key& key, const uint8_t* nonce24, Bytes plain, Bytes ad, uint8_t* out);
bool XOpen(const Key& key, const uint8_t* nonce24, Bytes sealed, Bytes ad, uint8_t* out);

void RandomBytes(std::span<uint8_t> out);
// Constant-time equality.
bool Equal(Bytes a, Bytes b);
// Overwrites secrets that are no longer needed.
void Wipe(std::span<uint8_t> secret);

}  // namespace wireguard
