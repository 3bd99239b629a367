// Small text helpers shared by every module.
#pragma once

#include <string>
#include <string_view>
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

}  // namespace brelt::strings
