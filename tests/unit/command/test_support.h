// Shared pieces of the command tests: the test operator key of testdata/,
// envelopes signed with chosen values. The temporary folder is
// brelt::testing::TempDir (support/support.h).
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "command/envelope.h"
#include "command/keys.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "support/support.h"

namespace brelt::command::testing {

inline std::filesystem::path TestdataPath(std::string_view name) {
  return ::brelt::testing::SourceDir() / "tests" / "unit" / "command" / "testdata" / platform::Utf8ToPath(name);
}

inline std::string ReadTestdata(std::string_view name) {
  auto text = platform::ReadFile(TestdataPath(name));
  EXPECT_TRUE(text.has_value()) << (text.has_value() ? "" : text.error().message());
  return text.value_or("");
}

// The private key whose public half the test executable trusts.
inline PrivateKey OperatorKey() {
  auto key = ParsePrivateSeedB64(ReadTestdata("operator-test.seed"));
  EXPECT_TRUE(key.has_value());
  return key.value_or(PrivateKey(kPrivateKeySize));
}

// `e` with its signature set from `key` over its current values.
inline Envelope Signed(Envelope e, const PrivateKey& key) {
  auto msg = signingBytes(e);
  EXPECT_TRUE(msg.has_value());
  auto seed = std::span<const uint8_t, crypto::kEd25519SeedSize>(key.data(), crypto::kEd25519SeedSize);
  auto sig = crypto::Sign(seed, msg.value_or(""));
  EXPECT_TRUE(sig.has_value());
  e.Signature = sig.has_value() ? crypto::Base64Encode(*sig) : "";
  return e;
}

inline std::string Printed(const Envelope& e) {
  auto text = e.Marshal();
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}


}  // namespace brelt::command::testing
