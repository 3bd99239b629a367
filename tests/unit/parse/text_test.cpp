#include "parse/text.h"

#include <gtest/gtest.h>

namespace brelt::parse {
namespace {

TEST(Quote, EscapesWhatIsNotPrintable) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"флаг: вкл ✅ ⚠️", "\"флаг: вкл ✅ ⚠️\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xC2\xA0|\xE2\x80\x8B|\xEF\xBB\xBF|\xC2\x85", R"("\u00a0|\u200b|\ufeff|\u0085")"},
      {"\xF3\xA0\x80\x81|\xF4\x8F\xBF\xBF", R"("\U000e0001|\U0010ffff")"},
      {"\xFF|\xD0|\xC0\xAF|\xED\xA0\x80", R"("\xff|\xd0|\xc0\xaf|\xed\xa0\x80")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

TEST(LineReader, SplitsAtLineFeedsAndTrims) {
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

TEST(UnicodeFields, SplitsAtUnicodeSpace) {
  EXPECT_EQ(UnicodeFields(" a\u2003b\u3000\u3000c \xC2\x85"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(UnicodeFields("a\xC2\xA1" "b"), (std::vector<std::string_view>{"a\xC2\xA1" "b"}));
  EXPECT_TRUE(UnicodeFields("\u2028 \t").empty());
}

}  // namespace
}  // namespace brelt::parse
