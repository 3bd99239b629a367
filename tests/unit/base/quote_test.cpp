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
      {"\xc2\x85\xc2\xa0\xc2\xad", R"("\u0085\u00a0\u00ad")"},
      {"a\u2028b\u200bc\ufeff", R"("a\u2028b\u200bc\ufeff")"},
      {"\ue000\U0010fffd", R"("\ue000\U0010fffd")"},
      {"\xff", R"("\xff")"},
      {"\xd0", R"("\xd0")"},                  // a cut-off two-byte sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(strings::Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brelt::strings
