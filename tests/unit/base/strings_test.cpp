/*
 * Pins the text helpers on UTF-8 and ASCII input through small tables of input and expected
 * output. Decoding and encoding are checked against each other, and the decoding table prints its
 * failing inputs through Quote so that malformed bytes stay readable. The splitting and trimming
 * cases come in pairs that separate ASCII whitespace from the wider Unicode set. The case-mapping
 * test works on code points, not strings, and ties its expectations to one version of the Unicode
 * data.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace brelt::strings {
namespace {

// The length matters as much as the rune. A valid sequence reports its full size, so an encoded
// U+FFFD gives 3, while malformed input gives 1 and lets a caller step on by a single byte. Empty
// input gives 0, which a decoding loop must treat as the end or it would not advance.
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
  // These runes need 1, 2, 3, 4 and 4 bytes, so each UTF-8 length is written and read back.
  for (char32_t r : {U'a', U'\u044f', U'\u2028', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    auto [back, len] = DecodeRune(s);
    EXPECT_EQ(static_cast<uint32_t>(back), static_cast<uint32_t>(r));
    EXPECT_EQ(len, s.size());
  }
  std::string s;
  // A surrogate has no valid UTF-8 form, so AppendRune writes the three bytes of U+FFFD in its
  // place.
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
  // TrimSpace strips ASCII whitespace only, so the no-break space stays; TrimUnicodeSpace below
  // removes such characters too.
  EXPECT_EQ(TrimSpace("\u00a0a"), "\u00a0a");
  EXPECT_EQ(TrimUnicodeSpace("\u00a0\u3000 a b\u2029\u0085"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\u3000"), "");
  // Split keeps empty pieces: three commas give four pieces, and an empty string gives one empty
  // piece. Fields drops them, so blank input yields an empty list.
  EXPECT_EQ(Split("a,,b,", ','), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Fields("  a \t b\n"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(Fields(" \n").empty());
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(ToLowerAscii("AbC-Я"), "abc-Я");
  EXPECT_TRUE(ContainsFold("Hello WORLD", "o wor"));
  EXPECT_FALSE(ContainsFold("Hello", "hi"));
  EXPECT_TRUE(EqualFoldAscii("Content-LENGTH", "content-length"));
  EXPECT_FALSE(EqualFoldAscii("Name", "Names"));
  EXPECT_FALSE(EqualFoldAscii("ИМЯ", "имя"));  // only ASCII letters fold
  EXPECT_FALSE(EqualFoldAscii("\u212Aey", "key"));  // nor does the Kelvin sign
}

TEST(StringsTest, UnicodeFieldsSplitAtUnicodeSpace) {
  EXPECT_EQ(UnicodeFields(" a\u2003b\u3000\u3000c \xC2\x85"), (std::vector<std::string_view>{"a", "b", "c"}));
  // U+00A1 shares its lead byte with the space U+00A0 but must not split. The literal is in two
  // parts because the hex escape would otherwise take the following b as another digit.
  EXPECT_EQ(UnicodeFields("a\xC2\xA1" "b"), (std::vector<std::string_view>{"a\xC2\xA1" "b"}));
  // A bare A0 byte after an invalid FF is not an encoded U+00A0, so both bytes stay in the field.
  EXPECT_EQ(UnicodeFields("a\xff\xa0 b"), (std::vector<std::string_view>{"a\xff\xa0", "b"}));
  EXPECT_TRUE(UnicodeFields("\u2028 \t").empty());
  EXPECT_TRUE(UnicodeFields("").empty());
}

TEST(StringsTest, UnicodeSpaceIsGosSet) {
  for (char32_t r : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsUnicodeSpace(r)) << static_cast<uint32_t>(r);
  }
  // Zero-width and format characters look like spaces but are not in the set, and kRuneError is
  // outside it so that malformed bytes do not split a field.
  for (char32_t r : {U'a', U'\u001c', U'\u200b', U'\u180e', U'\ufeff', kRuneError}) {
    EXPECT_FALSE(IsUnicodeSpace(r)) << static_cast<uint32_t>(r);
  }
}

// The simple one-to-one mappings of the Unicode data, across scripts; letters
// whose only upper-case form is several characters keep their own.
TEST(StringsTest, CaseMappingCoversUnicode) {
  struct Case {
    char32_t lower, upper;
  };
  const Case pairs[] = {
      {U'a', U'A'},           {U'я', U'Я'},           {U'ё', U'Ё'},           {U'ơ', U'Ơ'},
      {U'ứ', U'Ứ'},           {U'ω', U'Ω'},           {U'ա', U'Ա'},           {U'ა', U'Ა'},
      {U'ⴀ', U'Ⴀ'},           {U'ǆ', U'Ǆ'},           {U'ꙁ', U'Ꙁ'},           {U'ｚ', U'Ｚ'},
      {U'\U00010428', U'\U00010400'},  // Deseret
      {U'\U0001E922', U'\U0001E900'},  // Adlam
  };
  for (const Case& c : pairs) {
    EXPECT_EQ(static_cast<uint32_t>(ToUpper(c.lower)), static_cast<uint32_t>(c.upper)) << static_cast<uint32_t>(c.lower);
    EXPECT_EQ(static_cast<uint32_t>(ToLower(c.upper)), static_cast<uint32_t>(c.lower)) << static_cast<uint32_t>(c.upper);
    EXPECT_TRUE(IsUpper(c.upper)) << static_cast<uint32_t>(c.upper);
    EXPECT_FALSE(IsUpper(c.lower)) << static_cast<uint32_t>(c.lower);
  }
  EXPECT_EQ(ToUpper(U'ß'), U'ß');            // full mapping "SS" only
  EXPECT_EQ(ToUpper(U'ς'), U'Σ');            // final sigma
  EXPECT_EQ(ToUpper(U'ı'), U'I');            // dotless i
  EXPECT_EQ(ToLower(U'İ'), U'i');            // dotted capital I
  EXPECT_EQ(ToUpper(U'\u1f80'), U'\u1f88');  // with a subscript iota: the title-case letter
  EXPECT_EQ(ToUpper(U'ǅ'), U'Ǆ');            // title case to upper case
  // A title-case letter is not upper case, although ToUpper still changes it.
  EXPECT_FALSE(IsUpper(U'ǅ'));
  // Runes without a mapping come back unchanged, even 0x110000, which lies beyond the last code
  // point.
  for (char32_t r : {U'1', U'-', U'中', U'\U0001F600', kRuneError, char32_t{0x110000}}) {
    EXPECT_EQ(ToUpper(r), r);
    EXPECT_EQ(ToLower(r), r);
    EXPECT_FALSE(IsUpper(r));
  }
  EXPECT_EQ(UnicodeVersion(), "14.0.0");
}

}  // namespace
}  // namespace brelt::strings
