// Checking manifests against one trusted public key: the operator's key that
// also signs commands, built into the program.
//
// THREAD-SAFETY: a Verifier is immutable; Verify may run on many threads.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "command/verifier.h"
#include "update/manifest.h"

namespace brelt::update {

class Verifier {
 public:
  // Success means the signature over the manifest's values is good; nothing
  // else is judged here. Fails with ErrNoSignature or ErrBadSignature.
  Status Verify(const Manifest& m) const;

 private:
  friend Result<Verifier> NewVerifier(std::span<const uint8_t> publicKey);
  explicit Verifier(const command::PublicKey& key) : key_(key) {}
  command::PublicKey key_;
};

Result<Verifier> NewVerifier(std::span<const uint8_t> publicKey);

// A verifier of the key built into the program; the key's own errors
// unchanged (command::ErrNoTrustedKey when the build trusts none).
Result<Verifier> TrustedVerifier();

}  // namespace brelt::update
