/*
 * Checks the error correction bytes and the two kinds of information bits of a QR symbol against
 * known values. One test uses a property of the code instead of a table, which extends the check
 * to other numbers of check bytes.
 */
#include "qr/reed_solomon.h"

#include <gtest/gtest.h>

namespace brelt::qr {
namespace {

// Both blocks hold 16 data bytes and ask for 10 check bytes.
TEST(ReedSolomon, KnownBlocks) {
  struct Case {
    std::string_view name;
    std::vector<uint8_t> data, check;
  };
  const Case cases[] = {
      // Version 1-M "01234567" in numeric mode, the worked example of ISO/IEC 18004 Annex I.
      {"iso 01234567",
       {0x10, 0x20, 0x0C, 0x56, 0x61, 0x80, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11, 0xEC, 0x11},
       {0xA5, 0x24, 0xD4, 0xC1, 0xED, 0x36, 0xC7, 0x87, 0x2C, 0x55}},
      // Version 1-M "HELLO WORLD" in alphanumeric mode.
      {"hello world",
       {32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17},
       {196, 35, 39, 119, 235, 215, 231, 226, 93, 23}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReedSolomonRemainder(c.data, 10), c.check) << c.name;
}

// Appending the remainder makes the word divisible by the generator, so dividing again must give
// all zeros. This needs no published values and so covers further degrees.
TEST(ReedSolomon, CodewordIsMultipleOfGenerator) {
  // A whole codeword (data followed by its check bytes) leaves no remainder.
  std::vector<uint8_t> data;
  // The cast keeps the low eight bits: i = 7 gives 270, stored as 14.
  for (int i = 0; i < 97; ++i) data.push_back(static_cast<uint8_t>(i * 37 + 11));
  for (int degree : {7, 16, 28, 30}) {
    std::vector<uint8_t> word = data;
    std::vector<uint8_t> check = ReedSolomonRemainder(data, degree);
    ASSERT_EQ(check.size(), static_cast<size_t>(degree));
    word.insert(word.end(), check.begin(), check.end());
    EXPECT_EQ(ReedSolomonRemainder(word, degree), std::vector<uint8_t>(degree, 0)) << degree;
  }
}

TEST(FormatBits, LevelMTable) {
  const uint16_t want[8] = {0b101010000010010, 0b101000100100101, 0b101111001111100, 0b101101101001011,
                            0b100010111111001, 0b100000011001110, 0b100111110010111, 0b100101010100000};
  // The position in the table is the mask number.
  for (int mask = 0; mask < 8; ++mask) EXPECT_EQ(FormatBits(mask), want[mask]) << mask;
}

// The table starts at 7 because smaller QR versions carry no version information.
TEST(VersionBits, Table) {
  const std::pair<int, uint32_t> cases[] = {
      {7, 0x07C94}, {8, 0x085BC}, {9, 0x09A99}, {10, 0x0A4D3}, {21, 0x15683}, {33, 0x216F0}, {40, 0x28C69},
  };
  for (const auto& [version, bits] : cases) EXPECT_EQ(VersionBits(version), bits) << version;
}

}  // namespace
}  // namespace brelt::qr
