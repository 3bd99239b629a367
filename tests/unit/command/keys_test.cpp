/*
 * Checks how key text becomes usable Ed25519 keys: a base64 seed is trimmed, decoded and widened
 * with its public half, a freshly generated pair goes back through the same parser, and the public
 * key built into the executable is compared with its testdata file. Most refusals are matched by
 * their whole message, so rewording an error breaks these tests.
 */
#include "command/keys.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "command/errors.h"
#include "command/verifier.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "test_support.h"

namespace brelt::command {
namespace {

// RFC 8032 TEST 1.
constexpr char kRfcSeedB64[] = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr char kRfcPubHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(ParsePrivateSeedB64, SeedTextWithLineFeedGivesSeedAndDerivedPublicKey) {
  // Trimming has to come before decoding: with the space and CRLF the text is 47 characters, which
  // strict base64 refuses for its length.
  auto key = ParsePrivateSeedB64(std::string(" ") + kRfcSeedB64 + "\r\n");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  ASSERT_EQ(key->size(), kPrivateKeySize);
  // The key is laid out as 32 seed bytes followed by the 32 public bytes derived from them.
  EXPECT_EQ(crypto::Base64Encode(std::span(*key).first(32)), kRfcSeedB64);
  EXPECT_EQ(crypto::HexEncode(std::span(*key).subspan(32)), kRfcPubHex);
}

TEST(ParsePrivateSeedB64, Refusals) {
  // Seeds of 31, 32 and 33 bytes all encode to 44 characters, so only the size after decoding
  // tells them apart. Empty text decodes to zero bytes and so fails on size, not as base64.
  const std::pair<std::string, std::string> cases[] = {
      {crypto::Base64Encode(std::vector<uint8_t>(31, 7)), "приватный ключ (seed): 31 байт, нужно 32"},
      {crypto::Base64Encode(std::vector<uint8_t>(33, 7)), "приватный ключ (seed): 33 байт, нужно 32"},
      {"", "приватный ключ (seed): 0 байт, нужно 32"},
      {"nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=", "приватный ключ: не base64: base64: недопустимый символ в позиции 6"},
      {"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A", "приватный ключ: не base64: base64: длина 43 не кратна 4"},
  };
  for (const auto& [text, message] : cases) {
    auto key = ParsePrivateSeedB64(text);
    ASSERT_FALSE(key.has_value()) << text;
    EXPECT_EQ(key.error().message(), message);
  }
}

TEST(GenerateKey, FreshPairsWhosePublicHalfMatchesTheSeed) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->SeedB64, b->SeedB64);
  EXPECT_EQ(a->SeedB64.size(), 44u);
  EXPECT_EQ(a->PublicB64.size(), 44u);
  auto priv = ParsePrivateSeedB64(a->SeedB64);
  ASSERT_TRUE(priv.has_value());
  EXPECT_EQ(crypto::Base64Encode(std::span(*priv).subspan(32)), a->PublicB64);
}

TEST(TrustedPublicKey, ThisExecutableTrustsTheTestOperatorKey) {
  std::string pub(strings::TrimSpace(testing::ReadTestdata("operator-test.pub")));
  // The built-in key, operator-test.pub and operator-test.seed belong together: replace one and
  // the others must follow, or OperatorKey() signs with a key this executable does not trust.
  EXPECT_EQ(TrustedPublicKeyB64(), pub);
  auto key = TrustedPublicKey();
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(crypto::Base64Encode(*key), pub);
}

TEST(TrustedPublicKey, RefusalsOfTheBuiltInText) {
  // Empty text has its own error kind, so callers can tell an absent key from a malformed one.
  auto none = ParseTrustedPublicKey("");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrNoTrustedKey));
  EXPECT_EQ(none.error().message(), "команда: публичный ключ проверки не вшит (канал закрыт)");

  EXPECT_EQ(ParseTrustedPublicKey("H0jHfHgIkgjY1bmyCokWMkNvgjMjvfeLlB8p3B5EgVw").error().message(),
            "команда: вшитый публичный ключ не base64: base64: длина 43 не кратна 4");
  EXPECT_EQ(ParseTrustedPublicKey(crypto::Base64Encode(std::vector<uint8_t>(31, 1))).error().message(),
            "команда: вшитый публичный ключ 31 байт, нужно 32");

  auto v = NewVerifier(std::vector<uint8_t>(31, 1));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "команда: публичный ключ должен быть 32 байт, получено 31");
}

}  // namespace
}  // namespace brelt::command
