// Envelope decoding and verification on arbitrary request bodies: nothing may
// crash, every refusal must carry ErrBadEnvelope, and an envelope that decodes
// must survive its printed form unchanged (same values, same signed bytes,
// same verdict), since the verifier rebuilds the signed bytes from values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "command/envelope.h"
#include "command/errors.h"
#include "command/verifier.h"

namespace {

// RFC 8032 TEST 1; corpus/signed.json is signed with its seed.
constexpr uint8_t kPublicKey[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                    0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                    0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

bool sameValues(const brelt::command::Envelope& a, const brelt::command::Envelope& b) {
  return a.Payload.Op == b.Payload.Op && a.Payload.Args == b.Payload.Args && a.Nonce == b.Nonce &&
         a.IssuedAt == b.IssuedAt && a.ExpiresAt == b.ExpiresAt && a.Signature == b.Signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelt::command;
  static const Verifier verifier = NewVerifier(kPublicKey).value();
  std::string_view body(reinterpret_cast<const char*>(data), size);

  auto env = DecodeEnvelope(body);
  if (!env.has_value()) {
    if (!env.error().is(ErrBadEnvelope)) __builtin_trap();
    return 0;
  }
  auto verdict = verifier.Verify(*env);
  if (!verdict.has_value() && !verdict.error().is(ErrNoSignature) && !verdict.error().is(ErrBadSignature) &&
      !verdict.error().is(ErrTooLong)) {
    __builtin_trap();
  }

  auto printed = env->Marshal();
  if (!printed.has_value()) __builtin_trap();
  auto back = DecodeEnvelope(*printed);
  if (!back.has_value() || !sameValues(*env, *back)) __builtin_trap();
  if (signingBytes(*env).value() != signingBytes(*back).value()) __builtin_trap();
  if (verifier.Verify(*back).has_value() != verdict.has_value()) __builtin_trap();
  return 0;
}
