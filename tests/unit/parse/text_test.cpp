/*
 * Checks that the line reader cuts text at line feeds and trims each piece.
 */
#include "parse/text.h"

#include <gtest/gtest.h>

namespace brelt::parse {
namespace {

TEST(LineReader, SplitsAtLineFeedsAndTrims) {
  // A final line feed opens one more empty line; a carriage return inside a line stays.
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {" a \r\n\r\n\tb\n", {"a", "", "b", ""}},
      {"x\ry\u2028\n\xC2\xA0z", {"x\ry", "z"}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<std::string_view> got;
    LineReader lines(text);
    while (std::optional<std::string_view> line = lines.next()) got.push_back(*line);
    EXPECT_EQ(got, want) << text;
  }
}

}  // namespace
}  // namespace brelt::parse
