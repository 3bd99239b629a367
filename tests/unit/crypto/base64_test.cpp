/*
 * Pins down the base64 codec in its two modes. The strict default accepts exactly one spelling for
 * each byte string and reports the first problem with a zero-based byte position, while lenient
 * mode forgives line breaks and unused bits but nothing else tried here.
 */
#include "crypto/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace brelt::crypto {
namespace {

std::string asText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, RoundTripsRfc4648Vectors) {
  // Lengths from 0 to 6 cover each padding case twice. The last entry splits into the values 62,
  // 63, 62, 63 and so reaches both symbols of the alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded << ": " << back.error().message();
    EXPECT_EQ(asText(*back), plain);
  }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  // Length is checked before characters: a single line feed makes 9 bytes and fails on length,
  // while CRLF with "Yg" makes 8 and fails at position 4. In "Zh==" the h is 33, binary 100001,
  // and its low four bits belong to no byte; only g, 100000, is canonical there.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "base64: длина 2 не кратна 4"},
      {"Zg=", "base64: длина 3 не кратна 4"},
      {"Zm9vYg", "base64: длина 6 не кратна 4"},
      {"Zh==", "base64: лишние биты перед дополнением в позиции 1"},
      {"Zm9=", "base64: лишние биты перед дополнением в позиции 2"},
      {"Zg==Zg==", "base64: недопустимый символ в позиции 2"},
      {"Z===", "base64: недопустимый символ в позиции 1"},
      {"====", "base64: недопустимый символ в позиции 0"},
      {"Z=g=", "base64: недопустимый символ в позиции 1"},
      {"-_-_", "base64: недопустимый символ в позиции 0"},
      {"Zm9v\nYmFy", "base64: длина 9 не кратна 4"},
      {"Zm9v\r\nYg", "base64: недопустимый символ в позиции 4"},
      {"Zm9 ", "base64: недопустимый символ в позиции 3"},
      {"Zm9v\xd0\x96\xd0\x96", "base64: недопустимый символ в позиции 4"},
  };
  for (const auto& [text, message] : cases) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(Base64, LenientModeSkipsLineBreaksAndUnusedBits) {
  const std::pair<const char*, const char*> accepted[] = {
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm\n9vYg\r==", "foob"},
      {"", ""},
  };
  for (const auto& [text, plain] : accepted) {
    auto r = Base64Decode(text, Base64Mode::Lenient);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_EQ(std::string(r->begin(), r->end()), plain) << text;
  }
  // Padding is still required, spaces are not line breaks, and nothing may follow the padding.
  for (const char* text : {"Zg", "Zm9 ", "Zg==Zg==", "-_-_", "Zm9vYg"}) {
    EXPECT_FALSE(Base64Decode(text, Base64Mode::Lenient).has_value()) << text;
  }
}

}  // namespace
}  // namespace brelt::crypto
