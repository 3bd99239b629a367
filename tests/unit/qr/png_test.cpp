/*
 * Encodes small greyscale images and reads them back with the strict reader, so a test compares
 * pixels and not compressed bytes. Input whose size does not fit the stated shape must be refused
 * with an exact message.
 */
#include "qr/png.h"

#include <gtest/gtest.h>

#include "png_reader.h"

namespace brelt::qr {
namespace {

TEST(EncodeGray, OneBitRoundTrip) {
  // 10 × 3: a checker row, a white row, a black row; rows padded to 2 bytes.
  const std::vector<uint8_t> rows = {0b10101010, 0b10000000, 0xFF, 0xC0, 0x00, 0x00};
  Result<std::string> png = EncodeGray(10, 3, Depth::One, rows);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  // Offset 12 skips the 8-byte signature and the 4-byte chunk length.
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  testing::Image img = testing::ReadPNG(*png);
  ASSERT_EQ(img.error, "");
  EXPECT_EQ(img.width, 10u);
  EXPECT_EQ(img.height, 3u);
  EXPECT_EQ(img.depth, 1);
  for (uint32_t x = 0; x < 10; ++x) {
    EXPECT_EQ(img.white[0][x], x % 2 == 0) << x;
    EXPECT_TRUE(img.white[1][x]);
    EXPECT_FALSE(img.white[2][x]);
  }
}

TEST(EncodeGray, EightBitRoundTrip) {
  const std::vector<uint8_t> rows = {0, 255, 255, 0, 200, 10};
  Result<std::string> png = EncodeGray(3, 2, Depth::Eight, rows);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  testing::Image img = testing::ReadPNG(*png);
  ASSERT_EQ(img.error, "");
  EXPECT_EQ(img.depth, 8);
  // The reader calls values from 128 up white, so 200 reads as white and 10 as black.
  EXPECT_EQ(img.white, (std::vector<std::vector<bool>>{{false, true, true}, {false, true, false}}));
}

TEST(EncodeGray, RefusesBadShapes) {
  const std::vector<uint8_t> two = {0, 0};
  EXPECT_EQ(EncodeGray(0, 1, Depth::One, {}).error().message(), "png: недопустимый размер изображения 0×1");
  EXPECT_EQ(EncodeGray(3, 1, Depth::Eight, two).error().message(), "png: 2 байт не составляют 1 строк по 3 байт");
  // Nine 1-bit pixels need two bytes per row, so two rows need four bytes and the two given are
  // refused.
  EXPECT_EQ(EncodeGray(9, 2, Depth::One, two).error().message(), "png: 2 байт не составляют 2 строк по 2 байт");
}

}  // namespace
}  // namespace brelt::qr
