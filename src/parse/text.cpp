#include "parse/text.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/strings.h"

namespace brelt::parse {
namespace {

constexpr uint32_t kInvalid = 0xFFFFFFFF;

struct Rune {
  uint32_t cp;  // kInvalid for a byte that does not start valid UTF-8
  size_t len;
};

// Decodes one UTF-8 character, refusing overlong forms, surrogates and
// values above U+10FFFF; an invalid sequence counts as one bad byte.
Rune decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {kInvalid, 1};
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Characters shown escaped besides the ASCII controls: the other spaces and
// separators, C1 controls, format characters, private use and non-characters.
// Unassigned code points are shown as they are.
bool isHidden(uint32_t cp) {
  if (cp == ' ') return false;
  if (isUnicodeSpace(cp) || (cp >= 0x80 && cp <= 0x9F)) return true;
  if (cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F) return true;
  if (cp == 0x890 || cp == 0x891 || cp == 0x8E2 || cp == 0x180E) return true;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E)) return true;
  if ((cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return true;
  if (cp == 0x110BD || cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F)) return true;
  if ((cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A)) return true;
  if (cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F)) return true;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return true;
  if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return true;
  return false;
}

void appendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", c);
  } else {
    out += static_cast<char>(c);
  }
}

}  // namespace

std::optional<std::string_view> LineReader::next() {
  if (done_) return std::nullopt;
  size_t cut = rest_.find('\n');
  if (cut == std::string_view::npos) {
    done_ = true;
    return strings::TrimUnicodeSpace(rest_);
  }
  std::string_view line = rest_.substr(0, cut);
  rest_.remove_prefix(cut + 1);
  return strings::TrimUnicodeSpace(line);
}

std::vector<std::string_view> UnicodeFields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool inField = false;
  for (size_t i = 0; i < text.size();) {
    Rune r = decodeRune(text, i);
    bool space = r.cp != kInvalid && isUnicodeSpace(r.cp);
    if (space && inField) out.push_back(text.substr(start, i - start));
    if (!space && !inField) start = i;
    inField = !space;
    i += r.len;
  }
  if (inField) out.push_back(text.substr(start));
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    Rune r = decodeRune(text, i);
    if (r.cp == kInvalid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (r.cp < 0x80) {
      appendEscapedAscii(out, static_cast<unsigned char>(r.cp));
    } else if (isHidden(r.cp)) {
      out += r.cp < 0x10000 ? fmt::format("\\u{:04x}", r.cp) : fmt::format("\\U{:08x}", r.cp);
    } else {
      out.append(text.substr(i, r.len));
    }
    i += r.len;
  }
  out += '"';
  return out;
}

}  // namespace brelt::parse
