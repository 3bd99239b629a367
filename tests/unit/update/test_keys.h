// The test operator key shared with the command tests (its public half is
// built into test_update), and manifests signed with chosen values.
#pragma once

#include <span>
#include <string>

#include <gtest/gtest.h>

#include "command/keys.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "support/support.h"
#include "update/manifest.h"

namespace brelt::update::testing {

inline command::PrivateKey OperatorKey() {
  std::string seed = brelt::testing::ReadFile(brelt::testing::SourceDir() / "tests" / "unit" / "command" /
                                              "testdata" / "operator-test.seed");
  auto key = command::ParsePrivateSeedB64(seed);
  EXPECT_TRUE(key.has_value());
  return key.value_or(command::PrivateKey(command::kPrivateKeySize));
}

// `m` with its signature set over its current values exactly as they are
// (no checks, no completion), for manifests Sign would refuse.
inline Manifest SignedAsIs(Manifest m, const command::PrivateKey& key) {
  auto msg = signingBytes(m);
  EXPECT_TRUE(msg.has_value());
  auto seed = std::span<const uint8_t, crypto::kEd25519SeedSize>(key.data(), crypto::kEd25519SeedSize);
  auto sig = crypto::Sign(seed, msg.value_or(""));
  EXPECT_TRUE(sig.has_value());
  m.Signature = sig.has_value() ? crypto::Base64Encode(*sig) : "";
  return m;
}

}  // namespace brelt::update::testing
