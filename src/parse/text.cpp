/*
 * Yields one trimmed line per call by shrinking the unread remainder.
 */
#include "parse/text.h"

#include "base/strings.h"

namespace brelt::parse {

std::optional<std::string_view> LineReader::next() {
  if (done_) return std::nullopt;
  size_t cut = rest_.find('\n');
  // Text after the last line feed still counts: "a\n" gives "a", then an empty line.
  if (cut == std::string_view::npos) {
    done_ = true;
    return strings::TrimUnicodeSpace(rest_);
  }
  std::string_view line = rest_.substr(0, cut);
  rest_.remove_prefix(cut + 1);
  return strings::TrimUnicodeSpace(line);
}

}  // namespace brelt::parse
