/*
 * Checks a manifest's signature with one fixed Ed25519 key. NewVerifier turns raw bytes into a
 * Verifier, TrustedVerifier feeds it the built-in key, and Verify rebuilds the signed bytes from
 * the manifest.
 */
#include "update/verifier.h"

#include <algorithm>

#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "update/errors.h"

namespace brelt::update {

Status Verifier::Verify(const Manifest& m) const {
  if (m.Signature.empty()) return Fail(ErrNoSignature);
  auto sig = crypto::Base64Decode(m.Signature);
  // The length test must precede the fixed-size view below, which checks nothing itself.
  if (!sig.has_value() || sig->size() != crypto::kEd25519SignatureSize) return Fail(ErrBadSignature);
  BRELT_ASSIGN_OR_RETURN(std::string msg, signingBytes(m));
  auto sigView = std::span<const uint8_t, crypto::kEd25519SignatureSize>(sig->data(), crypto::kEd25519SignatureSize);
  if (!crypto::Verify(key_, msg, sigView)) return Fail(ErrBadSignature);
  return Ok();
}

Result<Verifier> NewVerifier(std::span<const uint8_t> publicKey) {
  // std::copy checks no bounds on `key`, and a shorter input would leave trailing zeros.
  if (publicKey.size() != command::kPublicKeySize) {
    return Failf("обновление: публичный ключ должен быть {} байт, получено {}", command::kPublicKeySize,
                 publicKey.size());
  }
  command::PublicKey key{};
  std::copy(publicKey.begin(), publicKey.end(), key.begin());
  return Verifier(key);
}

Result<Verifier> TrustedVerifier() {
  BRELT_ASSIGN_OR_RETURN(command::PublicKey key, command::TrustedPublicKey());
  return NewVerifier(key);
}

}  // namespace brelt::update
