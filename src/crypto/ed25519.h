// Pure Ed25519 (RFC 8032: no pre-hash, no context) over libgcrypt.
//
// A key pair is its 32-byte seed; the public key is derived from it. The
// verifier refuses signatures whose S is not below the group order, as
// RFC 8032 requires, so every message has one valid signature per key.
//
// Messages are limited to kEd25519MaxMessage bytes: libgcrypt carries the
// message in one S-expression value, whose length field has 16 bits; from
// about 65,470 bytes on it fails, and from 65,535 on it aborts the process.
// Longer messages are refused here (Sign fails, Verify answers false).
//
// THREAD-SAFETY: every function may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace brelt::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kEd25519MaxMessage = 65000;

using Ed25519Seed = std::array<uint8_t, kEd25519SeedSize>;
using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

Result<Ed25519PublicKey> KeyFromSeed(std::span<const uint8_t, kEd25519SeedSize> seed);

Result<Ed25519Signature> Sign(std::span<const uint8_t, kEd25519SeedSize> seed, std::span<const uint8_t> message);
Result<Ed25519Signature> Sign(std::span<const uint8_t, kEd25519SeedSize> seed, std::string_view message);

// False for a bad signature, a public key that is not a curve point, a
// message longer than kEd25519MaxMessage, or any library failure.
bool Verify(std::span<const uint8_t, kEd25519PublicKeySize> publicKey, std::span<const uint8_t> message,
            std::span<const uint8_t, kEd25519SignatureSize> signature);
bool Verify(std::span<const uint8_t, kEd25519PublicKeySize> publicKey, std::string_view message,
            std::span<const uint8_t, kEd25519SignatureSize> signature);

}  // namespace brelt::crypto
