/*
 * Makes key pairs as text and rebuilds the in-memory private key from the seed text. The seed
 * alone is enough to store, because KeyFromSeed derives the same public half from it each time.
 */
#include "command/keys.h"

#include <array>

#include "base/strings.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"

namespace brelt::command {

Result<KeyPairText> GenerateKey() {
  crypto::Ed25519Seed seed{};
  BRELT_TRY(crypto::RandomBytes(seed));
  BRELT_ASSIGN_OR_RETURN(crypto::Ed25519PublicKey pub, crypto::KeyFromSeed(seed));
  return KeyPairText{.PublicB64 = crypto::Base64Encode(pub), .SeedB64 = crypto::Base64Encode(seed)};
}

Result<PrivateKey> ParsePrivateSeedB64(std::string_view text) {
  auto decoded = crypto::Base64Decode(strings::TrimUnicodeSpace(text));
  if (!decoded.has_value()) return FailWrap("приватный ключ: не base64", decoded.error());
  // The fixed-size span below needs exactly this many bytes, so the 64-byte form of seed plus
  // public key is refused here too.
  if (decoded->size() != crypto::kEd25519SeedSize) {
    return Failf("приватный ключ (seed): {} байт, нужно {}", decoded->size(), crypto::kEd25519SeedSize);
  }
  auto seed = std::span<const uint8_t, crypto::kEd25519SeedSize>(decoded->data(), crypto::kEd25519SeedSize);
  BRELT_ASSIGN_OR_RETURN(crypto::Ed25519PublicKey pub, crypto::KeyFromSeed(seed));
  PrivateKey key(decoded->begin(), decoded->end());
  key.insert(key.end(), pub.begin(), pub.end());
  return key;
}

}  // namespace brelt::command
