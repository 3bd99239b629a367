#include "base/strings.h"

#include <gtest/gtest.h>

namespace brelt::strings {
namespace {

TEST(StringsTest, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t len;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"я!", 0x44F, 2},
      {"\xe2\x80\xa8", 0x2028, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\x80", kRuneError, 1},
      {"\xc1\xbf", kRuneError, 1},          // overlong
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x80", kRuneError, 1},          // cut short
      {"\xe2\x28\xa1", kRuneError, 1},
  };
  for (const auto& c : cases) {
    auto [r, len] = DecodeRune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(r), static_cast<uint32_t>(c.rune)) << Quote(c.in);
    EXPECT_EQ(len, c.len) << Quote(c.in);
  }
}

TEST(StringsTest, AppendRuneRoundTrips) {
  for (char32_t r : {U'a', U'\u044f', U'\u2028', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    auto [back, len] = DecodeRune(s);
    EXPECT_EQ(static_cast<uint32_t>(back), static_cast<uint32_t>(r));
    EXPECT_EQ(len, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

TEST(StringsTest, QuoteLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"привет мир", R"("привет мир")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\u00a0\u00ad\u200e\ufeff", R"("\u00a0\u00ad\u200e\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\U0001F600\u00e9", "\"\U0001F600\u00e9\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(StringsTest, TrimSplitFields) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0a"), "\u00a0a");
  EXPECT_EQ(TrimUnicodeSpace("\u00a0\u3000 a b\u2029\u0085"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\u3000"), "");
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(Fields(" \n").empty());
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(ToLowerAscii("AbC-Я"), "abc-Я");
  EXPECT_TRUE(ContainsFold("Hello WORLD", "o wor"));
  EXPECT_FALSE(ContainsFold("Hello", "hi"));
}

}  // namespace
}  // namespace brelt::strings
