// Manifest reading and verification on arbitrary files: nothing may crash,
// every refusal must carry ErrBadManifest, and a manifest that reads must
// survive its printed form unchanged (same signed bytes, same verdict), since
// the verifier rebuilds the signed bytes from values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/errors.h"
#include "update/manifest.h"
#include "update/verifier.h"

namespace {

// RFC 8032 TEST 1; the corpus's signed manifests are signed with its seed.
constexpr uint8_t kPublicKey[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                    0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                    0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brelt::update;
  static const Verifier verifier = NewVerifier(kPublicKey).value();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto m = ParseManifest(text);
  if (!m.has_value()) {
    if (!m.error().is(ErrBadManifest)) __builtin_trap();
    return 0;
  }
  auto verdict = verifier.Verify(*m);
  if (!verdict.has_value() && !verdict.error().is(ErrNoSignature) && !verdict.error().is(ErrBadSignature)) {
    __builtin_trap();
  }

  auto printed = m->Marshal();
  if (!printed.has_value()) __builtin_trap();
  auto back = ParseManifest(*printed);
  if (!back.has_value()) __builtin_trap();
  if (signingBytes(*m).value() != signingBytes(*back).value() || m->Signature != back->Signature) __builtin_trap();
  if (verifier.Verify(*back).has_value() != verdict.has_value()) __builtin_trap();
  return 0;
}
