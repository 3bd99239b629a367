#include "diag/text.h"

#include "base/strings.h"

namespace brelt::diag {
namespace {

// The length of the white-space character that opens `s`, or 0. The set is
// the one TrimUnicodeSpace removes, so fields and trimming never disagree.
size_t spaceAt(std::string_view s) {
  size_t len = strings::DecodeRune(s).second;
  if (len == 0) return 0;
  return strings::TrimUnicodeSpace(s.substr(0, len)).empty() ? len : 0;
}

}  // namespace

std::vector<std::string_view> unicodeFields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    for (size_t n; i < text.size() && (n = spaceAt(text.substr(i))) != 0;) i += n;
    size_t start = i;
    while (i < text.size() && spaceAt(text.substr(i)) == 0) i += strings::DecodeRune(text.substr(i)).second;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace brelt::diag
