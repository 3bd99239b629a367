// Checking envelopes against one trusted public key, and the key the build
// trusts.
//
// The trusted key is a build-time setting (trusted_key.h). An empty setting
// trusts no key and keeps the command channel closed.
//
// THREAD-SAFETY: a Verifier is immutable; Verify may run on many threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "command/envelope.h"
#include "command/trusted_key.h"

namespace brelt::command {

inline constexpr size_t kPublicKeySize = 32;
using PublicKey = std::array<uint8_t, kPublicKeySize>;

class Verifier {
 public:
  // Success means the signature is good; times, nonce and op are judged by
  // the channel. Fails with ErrNoSignature, ErrBadSignature, or ErrTooLong
  // when the signed bytes exceed kMaxSignedBytes.
  Status Verify(const Envelope& e) const;

 private:
  friend Result<Verifier> NewVerifier(std::span<const uint8_t> publicKey);
  explicit Verifier(const PublicKey& key) : key_(key) {}
  PublicKey key_;
};

Result<Verifier> NewVerifier(std::span<const uint8_t> publicKey);

// The trusted key; ErrNoTrustedKey when the build trusts none.
Result<PublicKey> TrustedPublicKey();

// The same checks on any key text (what TrustedPublicKey applies to the build's).
Result<PublicKey> ParseTrustedPublicKey(std::string_view b64);

}  // namespace brelt::command
