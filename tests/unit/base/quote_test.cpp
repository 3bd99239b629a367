#include "base/strings.h"

#include <gtest/gtest.h>

namespace brelt::strings {
namespace {

TEST(QuoteTest, EscapesWhatWouldNotShowPlainly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"Split", R"("Split")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"привет, мир ✓ 😀", "\"привет, мир ✓ 😀\""},
      {"флаг: вкл ✅ ⚠️", "\"флаг: вкл ✅ ⚠️\""},
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"a\u2028b\u200bc\ufeff", R"("a\u2028b\u200bc\ufeff")"},
      {"\ue000\U0010fffd", R"("\ue000\U0010fffd")"},
      {"\xF3\xA0\x80\x81|\xF4\x8F\xBF\xBF", R"("\U000e0001|\U0010ffff")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // an encoded U+FFFD is a symbol like any other
      {"\xff", R"("\xff")"},
      {"\xd0", R"("\xd0")"},                  // a cut-off two-byte sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(strings::Quote(c.in), c.want) << c.in;
}

// Format characters added to Unicode over the years, and a hole in the
// General Punctuation block, that hand-written tables once disagreed about.
// Go's strconv.Quote escapes all of them: none is a letter, mark, number,
// punctuation or symbol.
TEST(QuoteTest, EscapesFormatAndUnassignedCharactersAsGoDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"\u0890", R"("\u0890")"},          // ARABIC POUND MARK ABOVE (Cf)
      {"\u0891", R"("\u0891")"},          // ARABIC PIASTRE MARK ABOVE (Cf)
      {"\u08e2", R"("\u08e2")"},          // ARABIC DISPUTED END OF AYAH (Cf)
      {"\u2065", R"("\u2065")"},          // unassigned, between the invisible operators
      {"\U00013430", R"("\U00013430")"},  // EGYPTIAN HIEROGLYPH VERTICAL JOINER (Cf)
      {"\u0378", R"("\u0378")"},          // unassigned in the Greek block
      {"\u2064\u2066", R"("\u2064\u2066")"},  // the format characters around U+2065
  };
  for (const Case& c : cases) EXPECT_EQ(strings::Quote(c.in), c.want) << c.want;
  // Their neighbours that are symbols or marks stay as they are, and so do
  // variation selectors (marks).
  EXPECT_EQ(strings::Quote("\u0888\u08e3 \u26a0\ufe0f \U000E01EF"), "\"\u0888\u08e3 \u26a0\ufe0f \U000E01EF\"");
}

TEST(QuoteTest, IsPrintFollowsTheGeneralCategories) {
  for (char32_t r : {U' ', U'a', U'Я', U'\u0301', U'٣', U'«', U'€', U'\U0001F600', U'\u4E00'}) {
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {U'\t', U'\u00a0', U'\u00ad', U'\u2028', U'\u3000', U'\ue000', U'\ufffe', char32_t{0xD800},
                     char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace brelt::strings
