// The program's one text toolkit: UTF-8 decoding, Unicode white space,
// ASCII case folding, Unicode case mapping and the %q quoting of messages.
// Every module uses these; none keeps a decoder or table of its own.
//
// The Unicode tables (printable characters, upper-case letters, simple case
// mappings) are generated from the Unicode data by
// scripts/gen_unicode_tables.py and compiled in, so results never depend on
// the process's locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelt::strings {

// Removes ASCII white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view TrimSpace(std::string_view s);

// Unicode white space: the ASCII set plus U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 (Go's unicode.IsSpace).
bool IsUnicodeSpace(char32_t r);

// Removes Unicode white space at both ends of UTF-8 text.
std::string_view TrimUnicodeSpace(std::string_view s);

// Splits at runs of Unicode white space, dropping empty pieces. Bytes that
// are not UTF-8 belong to the fields around them.
std::vector<std::string_view> UnicodeFields(std::string_view s);

// Splits at every occurrence of `sep` (keeps empty pieces).
std::vector<std::string_view> Split(std::string_view s, char sep);

// Splits at runs of ASCII white space, dropping empty pieces.
std::vector<std::string_view> Fields(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ToLowerAscii(std::string_view s);

// Whether the two texts are equal once ASCII letters are folded; other bytes
// compare exactly (header names, scheme names, JSON keys matched loosely).
bool EqualFoldAscii(std::string_view a, std::string_view b);

bool ContainsFold(std::string_view haystack, std::string_view needleLower);

inline constexpr char32_t kRuneError = 0xFFFD;

// The first character of UTF-8 text and its length in bytes. A byte that does
// not start a valid sequence (overlong forms and surrogates included) gives
// {kRuneError, 1}; empty text gives {kRuneError, 0}.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends `r` encoded as UTF-8 (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// Whether the character is printable in the sense of Go's unicode.IsPrint:
// an assigned letter, mark, number, punctuation or symbol, or the ASCII blank.
// Controls, format characters, other spaces, surrogates, private use and
// unassigned code points are not.
bool IsPrint(char32_t r);

// `s` in double quotes with the escapes of Go's strconv.Quote (the %q of
// messages): \a \b \f \n \r \t \v \\ \", other ASCII controls and invalid
// UTF-8 bytes as \xNN, every other character that IsPrint refuses as \uNNNN
// or \UNNNNNNNN; Cyrillic and other printable text stays as it is.
std::string Quote(std::string_view s);

// Unicode letter case (general category Lu, simple one-to-one mappings of
// UnicodeData.txt): characters without a mapping are returned unchanged.
bool IsUpper(char32_t r);
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);

// The version of the Unicode data the tables above were generated from.
std::string_view UnicodeVersion();

}  // namespace brelt::strings
