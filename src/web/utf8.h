// UTF-8 decoding and simple case mapping for the page's few text rules (the
// brand mark's letters, escaping of page values).
//
// Case mapping covers the scripts a brand is written in here (Latin with its
// Latin-1 and Extended-A letters, Greek, Cyrillic, Armenian); other characters
// count as caseless. The tables are fixed, so results never depend on the
// process's locale.
#pragma once

#include <string>
#include <string_view>

namespace brelt::web {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at `pos` and moves `pos` past it. Bytes that are not
// well-formed UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut
// sequences) give U+FFFD and consume one byte. `pos` must be inside `s`.
char32_t DecodeChar(std::string_view s, size_t& pos);

void AppendUtf8(std::string& out, char32_t c);

bool IsUpper(char32_t c);
char32_t ToUpper(char32_t c);
char32_t ToLower(char32_t c);

}  // namespace brelt::web
