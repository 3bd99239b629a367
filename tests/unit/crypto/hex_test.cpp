/*
 * Checks hex encoding and decoding against each other and against fixed texts: output is lower
 * case, input may be either case, and bad text is refused with one of two messages, for odd length
 * or for a wrong character.
 */
#include "crypto/hex.h"

#include <gtest/gtest.h>

namespace brelt::crypto {
namespace {

TEST(HexTest, EncodesLowerCaseHighNibbleFirst) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0}, "0ff0"},
      {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.text);
    auto back = HexDecode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes);
  }
}

TEST(HexTest, RoundTripsEveryByte) {
  std::vector<uint8_t> all(256);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto back = HexDecode(HexEncode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(HexTest, DecodesEitherCase) {
  auto r = HexDecode("DeAdBEef");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
}

TEST(HexTest, RefusesBadText) {
  struct Case {
    std::string text;
    std::string err;
  };
  // Odd length is reported first, so the wrong-character cases all have an even byte count. The
  // Cyrillic letter adds two bytes, making four. The NUL case needs its explicit size, since a
  // plain literal would stop at "a" and fail on length instead.
  const Case cases[] = {
      {"0", "hex: нечётная длина"},
      {"abc", "hex: нечётная длина"},
      {"0g", "hex: недопустимый символ"},
      {"g0", "hex: недопустимый символ"},
      {" 0", "hex: недопустимый символ"},
      {"0x00", "hex: недопустимый символ"},
      {"ab\xd0\xb0", "hex: недопустимый символ"},
      {std::string("a\0", 2), "hex: недопустимый символ"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.err) << c.text;
  }
}

}  // namespace
}  // namespace brelt::crypto
