// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelt::strings {

// Removes ASCII white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view TrimSpace(std::string_view s);

// Removes Unicode white space (the ASCII set plus U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends of UTF-8 text.
std::string_view TrimUnicodeSpace(std::string_view s);

// Splits at every occurrence of `sep` (keeps empty pieces).
std::vector<std::string_view> Split(std::string_view s, char sep);

// Splits at runs of ASCII white space, dropping empty pieces.
std::vector<std::string_view> Fields(std::string_view s);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

std::string ToLowerAscii(std::string_view s);

bool ContainsFold(std::string_view haystack, std::string_view needleLower);

inline constexpr char32_t kRuneError = 0xFFFD;

// The first character of UTF-8 text and its length in bytes. A byte that does
// not start a valid sequence (overlong forms and surrogates included) gives
// {kRuneError, 1}; empty text gives {kRuneError, 0}.
std::pair<char32_t, size_t> DecodeRune(std::string_view s);

// Appends `r` encoded as UTF-8 (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t r);

// Whether the character is printable in the sense of Go's unicode.IsPrint:
// letters, marks, numbers, punctuation, symbols and the ASCII blank. Controls,
// format characters, other spaces, private-use and non-characters are not.
bool IsPrint(char32_t r);

// `s` in double quotes with Go-style escapes (the %q of messages): \a \b \f
// \n \r \t \v \\ \", other controls as \xNN, invalid UTF-8 bytes as \xNN,
// other non-printable characters as \uNNNN or \UNNNNNNNN; Cyrillic and other
// printable text stays as it is.
std::string Quote(std::string_view s);

}  // namespace brelt::strings
