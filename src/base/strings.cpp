/*
 * Trims, splits, folds, decodes and quotes UTF-8 text held in memory. Functions that return
 * string_view hand out views into the caller's text, which must outlive them; those that build new
 * text return their own string. DecodeRune is the base of the Unicode parts: white-space scanning
 * and Quote advance by the length it reports, which is at least 1 on non-empty text, so these
 * loops end even on malformed input. Character classes and case mappings are binary searches in
 * sorted range tables that the include below brings in.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace brelt::strings {
namespace {

// The range covers five consecutive codes, 9 to 13: tab, line feed, vertical tab, form feed and
// carriage return.
bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a Unicode white-space character at the start of `s`, or 0.
size_t unicodeSpaceAt(std::string_view s) {
  // Keeps s[0] below from reading past an empty view.
  if (s.empty()) return 0;
  if (isAsciiSpace(static_cast<unsigned char>(s[0]))) return 1;
  auto [r, len] = DecodeRune(s);
  return IsUnicodeSpace(r) ? len : 0;
}

// Length of a Unicode white-space character that ends `s`, or 0 (every one
// of them is at most three bytes long).
size_t unicodeSpaceBefore(std::string_view s) {
  // Tries the last one, two and three bytes. The match must fill the whole suffix: for U+3000 (E3
  // 80 80) the suffixes 80 and 80 80 are malformed and give 0, then all three bytes give 3. For "
  // a" the two-byte suffix gives 1, not 2, so nothing is trimmed.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (unicodeSpaceAt(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

}  // namespace

// Bytes of multi-byte characters are 0x80 or above and never match, so no character is cut; a
// no-break space stays.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero-width space, follows this run directly and is not counted as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  for (size_t n; (n = unicodeSpaceAt(s)) != 0;) s.remove_prefix(n);
  // Text that is all white space is already empty here, and the length check in unicodeSpaceBefore
  // ends the loop at once.
  for (size_t n; (n = unicodeSpaceBefore(s)) != 0;) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The index goes one past the last byte so that the final piece is pushed too. "a,,b" gives "a",
  // "" and "b"; empty text gives one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string_view> UnicodeFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    // At the end of the text substr(i) is an empty view, for which the scan returns 0, so the loop
    // needs no bound of its own.
    for (size_t n; (n = unicodeSpaceAt(s.substr(i))) != 0;) i += n;
    size_t start = i;
    while (i < s.size() && unicodeSpaceAt(s.substr(i)) == 0) i += DecodeRune(s.substr(i)).second;
    // Nothing is left to push when the text ended in white space.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !isAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The separator goes before each part except the first; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding never changes a length, so texts of different size cannot be equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// The needle must come in lower case already, since only the haystack is folded: "Host" is never
// found, "host" is found in "HOST". An empty needle is found everywhere.
bool ContainsFold(std::string_view haystack, std::string_view needleLower) {
  return ToLowerAscii(haystack).find(needleLower) != std::string::npos;
}

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED)
  // and code points above U+10FFFF (F4), as in Go's unicode/utf8.
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte or a lead byte outside the ranges above. Length 1 lets the caller
    // go on at the next byte.
    return {kRuneError, 1};
  }
  // The size is tested first, so a sequence cut off at the end of the text is refused before any
  // missing byte is read.
  if (s.size() < len || b(1) < lo || b(1) > hi) return {kRuneError, 1};
  // Each further byte adds six bits. For D0 AF the lead leaves 0x10, and (0x10 << 6) | 0x2F is
  // U+042F.
  cp = (cp << 6) | (b(1) & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits go into the lead byte, then six bits into each of
    // the other two.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

struct RuneRange {
  char32_t lo, hi;
};

// Characters lo, lo+stride, … hi map to themselves plus delta.
struct CaseRange {
  char32_t lo, hi;
  // mapCase divides by this, so it must not be zero.
  uint8_t stride;
  int32_t delta;
};

#include "base/unicode_tables.inc"

// The table must be sorted by lo without overlaps. upper_bound finds the first range that starts
// after r, so only the one before it can hold r; if there is none, r lies below the whole table.
template <size_t N>
bool inRanges(const RuneRange (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(table) && r <= std::prev(it)->hi;
}

template <size_t N>
char32_t mapCase(const CaseRange (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const CaseRange& range) { return v < range.lo; });
  if (it == std::begin(table)) return r;
  const CaseRange& range = *std::prev(it);
  // A character between lo and hi but off the stride has no mapping: with lo 0x100 and stride 2,
  // 0x101 leaves remainder 1 and comes back unchanged.
  if (r > range.hi || (r - range.lo) % range.stride != 0) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + range.delta);
}

// Writes the highest digit first and pads with zeros: 7 with two digits gives "07". Higher digits
// that do not fit are dropped, so the caller picks a sufficient width.
void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

bool IsPrint(char32_t r) { return r == ' ' || inRanges(kPrintRanges, r); }

bool IsUpper(char32_t r) { return inRanges(kUpperRanges, r); }

char32_t ToUpper(char32_t r) { return mapCase(kToUpper, r); }

char32_t ToLower(char32_t r) { return mapCase(kToLower, r); }

std::string_view UnicodeVersion() { return kUnicodeVersion; }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, len] = DecodeRune(s);
    // The length tells a malformed byte from a real U+FFFD in the text, which decodes with length
    // 3 and is handled as a character.
    if (r == kRuneError && len == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace brelt::strings
