/*
 * Turns UTF-8 bytes into code points and back, and maps case from small fixed tables. The three
 * case functions search the same tables in the same order, offset ranges first, then alternating
 * pairs, then single letters, and the first hit decides. A character in no table comes back
 * unchanged and counts as not upper case. Decoding and encoding both put U+FFFD in place of what
 * is not a valid code point.
 */
#include "web/utf8.h"

#include <cstdint>

namespace brelt::web {
namespace {

// Upper-case letters lo..hi whose lower-case forms lie `delta` above them.
struct OffsetRange {
  char32_t lo;
  char32_t hi;
  char32_t delta;
};

// Pairs in a row: upper case at lo, lo+2, …; each lower case right behind it.
struct PairRange {
  char32_t lo;
  char32_t hi;
};

constexpr OffsetRange kOffsets[] = {
    {0x0041, 0x005A, 32},  {0x00C0, 0x00D6, 32}, {0x00D8, 0x00DE, 32}, {0x0386, 0x0386, 38},
    {0x0388, 0x038A, 37},  {0x038C, 0x038C, 64}, {0x038E, 0x038F, 63}, {0x0391, 0x03A1, 32},
    {0x03A3, 0x03AB, 32},  {0x0400, 0x040F, 80}, {0x0410, 0x042F, 32}, {0x04C0, 0x04C0, 15},
    {0x0531, 0x0556, 48},
};

// Parity counts from lo, not from zero, because some rows start at an odd code: 0x0139 is upper
// case and 0x013A its lower case. The last value, hi, is a lower-case letter.
constexpr PairRange kPairs[] = {
    {0x0100, 0x012F}, {0x0132, 0x0137}, {0x0139, 0x0148}, {0x014A, 0x0177}, {0x0179, 0x017E},
    {0x03D8, 0x03EF}, {0x0460, 0x0481}, {0x048A, 0x04BF}, {0x04C1, 0x04CE}, {0x04D0, 0x052F},
};

// Letters whose partner lies outside every table above.
struct Special {
  char32_t upper;
  char32_t lower;
};
constexpr Special kSpecials[] = {{0x0130, 0x0069}, {0x0178, 0x00FF}};
// Read by ToUpper alone, since the upper-case letters here already have another lower case in
// kOffsets: 0x03A3 lowers to 0x03C3, yet 0x03C2 also rises to 0x03A3.
constexpr Special kLowerOnly[] = {{0x0049, 0x0131}, {0x03A3, 0x03C2}};

bool isPairUpper(char32_t c, const PairRange& r) { return c >= r.lo && c < r.hi && (c - r.lo) % 2 == 0; }

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t DecodeChar(std::string_view s, size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacementChar;
  }
  // Must precede the loop, which reads up to s[pos + len - 1].
  if (pos + len > s.size()) {
    ++pos;
    return kReplacementChar;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!isContinuation(b)) {
      ++pos;
      return kReplacementChar;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // A value below min was written with more bytes than it needs: C0 80 decodes to 0, under the
  // two-byte minimum 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacementChar;
  }
  pos += len;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsUpper(char32_t c) {
  for (const auto& r : kOffsets) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  for (const auto& r : kPairs) {
    if (isPairUpper(c, r)) return true;
  }
  for (const auto& s : kSpecials) {
    if (c == s.upper) return true;
  }
  return false;
}

char32_t ToLower(char32_t c) {
  for (const auto& r : kOffsets) {
    if (c >= r.lo && c <= r.hi) return c + r.delta;
  }
  for (const auto& r : kPairs) {
    if (isPairUpper(c, r)) return c + 1;
  }
  for (const auto& s : kSpecials) {
    if (c == s.upper) return s.lower;
  }
  return c;
}

char32_t ToUpper(char32_t c) {
  for (const auto& r : kOffsets) {
    if (c >= r.lo + r.delta && c <= r.hi + r.delta) return c - r.delta;
  }
  for (const auto& r : kPairs) {
    if (c > r.lo && isPairUpper(c - 1, r)) return c - 1;
  }
  // The 0x0130 entry has no effect here: 0x0069 has already matched kOffsets and become 0x0049.
  for (const auto& s : kSpecials) {
    if (c == s.lower) return s.upper;
  }
  for (const auto& s : kLowerOnly) {
    if (c == s.lower) return s.upper;
  }
  return c;
}

}  // namespace brelt::web
