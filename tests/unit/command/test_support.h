// Shared pieces of the command tests: the test operator key of testdata/,
// envelopes signed with chosen values, and a temporary folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "command/envelope.h"
#include "command/keys.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::command::testing {

inline std::filesystem::path TestdataPath(std::string_view name) {
  const char* src = std::getenv("BRELT_SOURCE_DIR");
  std::string base = src != nullptr ? src : ".";
  return platform::Utf8ToPath(base + "/tests/unit/command/testdata/" + std::string(name));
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

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = platform::TempDir() / ("brelt-command-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / platform::Utf8ToPath(name); }

 private:
  std::filesystem::path path_;
};

}  // namespace brelt::command::testing
