/*
 * Checks that embedded files are looked up by exact name and come back byte for byte, with an
 * empty file counted as found.
 */
#include <gtest/gtest.h>

#include <string>

#include "embedded_files.h"

namespace brelt::web::embedtest {
namespace {

TEST(Embed, KeepsEveryByteValue) {
  const auto data = EmbeddedFile("all_bytes.bin");
  ASSERT_TRUE(data.has_value());
  std::string want;
  // The range takes in NUL and the bytes above 127, which text handling could cut or change.
  for (int i = 0; i < 256; ++i) want += static_cast<char>(i);
  EXPECT_EQ(*data, want);
}

TEST(Embed, EmptyFileIsFoundAndEmpty) {
  const auto data = EmbeddedFile("empty.txt");
  ASSERT_TRUE(data.has_value());
  EXPECT_TRUE(data->empty());
}

TEST(Embed, OnlyExactNamesAreFound) {
  for (const std::string name : {"testdata/all_bytes.bin", "ALL_BYTES.BIN", "all_bytes", "", "empty.txt\n"}) {
    EXPECT_FALSE(EmbeddedFile(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace brelt::web::embedtest
