#include "crypto/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace brelt::crypto {
namespace {

TEST(RandomTest, FirstDrawPrintsNothing) {
  // libgcrypt's Windows entropy gatherer writes a note to standard error on
  // its first use unless the log handler drops it.
  ::testing::internal::CaptureStderr();
  auto r = RandomBytes(32);
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(printed, "");
}

TEST(RandomTest, InitIsRepeatable) {
  EXPECT_TRUE(Init().has_value());
  EXPECT_TRUE(Init().has_value());
}

TEST(RandomTest, FillsTheWholeBuffer) {
  // A byte left at its initial value in every one of several draws would mean
  // the tail was never written.
  std::array<uint8_t, 4096> touched{};
  for (int i = 0; i < 4; ++i) {
    std::array<uint8_t, 4096> buf;
    buf.fill(0);
    ASSERT_TRUE(RandomBytes(buf).has_value());
    for (size_t j = 0; j < buf.size(); ++j) touched[j] |= buf[j];
  }
  EXPECT_EQ(std::count(touched.begin(), touched.end(), 0), 0);
}

TEST(RandomTest, DrawsDiffer) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(RandomTest, NamesAreLowerHexOfTheAskedLengthAndDiffer) {
  auto a = RandomName(16), b = RandomName(16);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << *a;
  EXPECT_NE(*a, *b);
  auto none = RandomName(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace brelt::crypto
