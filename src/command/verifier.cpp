/*
 * Checks an envelope's signature against one fixed key and builds that key from raw bytes or
 * base64 text. Verify decodes the signature, rebuilds the signed bytes from the envelope and hands
 * both to crypto::Verify. Both ways of making a key check its length before copying into the fixed
 * array.
 */
#include "command/verifier.h"

#include <algorithm>

#include "command/errors.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"

namespace brelt::command {

Status Verifier::Verify(const Envelope& e) const {
  if (e.Signature.empty()) return Fail(ErrNoSignature);
  auto sig = crypto::Base64Decode(e.Signature);
  // Text that is not strict base64 and text of the wrong decoded length give the same error as a
  // failed check.
  if (!sig.has_value() || sig->size() != crypto::kEd25519SignatureSize) return Fail(ErrBadSignature);
  BRELT_ASSIGN_OR_RETURN(std::string msg, signingBytes(e));
  // The library cannot check a longer message at all; saying so is the
  // truth, a wrong-key answer would not be.
  BRELT_TRY(CheckSignedLength(msg));
  // A fixed-size span needs exactly 64 bytes behind it; the size check above guarantees that.
  auto sigBytes = std::span<const uint8_t, crypto::kEd25519SignatureSize>(sig->data(), sig->size());
  if (!crypto::Verify(key_, msg, sigBytes)) return Fail(ErrBadSignature);
  return Ok();
}

Result<Verifier> NewVerifier(std::span<const uint8_t> publicKey) {
  if (publicKey.size() != kPublicKeySize) {
    return Failf("команда: публичный ключ должен быть {} байт, получено {}", kPublicKeySize, publicKey.size());
  }
  PublicKey key{};
  std::copy(publicKey.begin(), publicKey.end(), key.begin());
  return Verifier(key);
}

Result<PublicKey> TrustedPublicKey() { return ParseTrustedPublicKey(TrustedPublicKeyB64()); }

Result<PublicKey> ParseTrustedPublicKey(std::string_view b64) {
  // Tested before decoding, since empty text is valid base64 for zero bytes and would otherwise be
  // reported as a wrong length.
  if (b64.empty()) return Fail(ErrNoTrustedKey);
  auto raw = crypto::Base64Decode(b64);
  if (!raw.has_value()) return FailWrap("команда: вшитый публичный ключ не base64", raw.error());
  if (raw->size() != kPublicKeySize) {
    return Failf("команда: вшитый публичный ключ {} байт, нужно {}", raw->size(), kPublicKeySize);
  }
  PublicKey key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

}  // namespace brelt::command
