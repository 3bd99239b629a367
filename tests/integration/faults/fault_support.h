// What the fault tests share: a check that a text is whole JSON lines (a
// torn tail apart).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/json.h"
#include "sshd_harness.h"
#include "support/support.h"

namespace brelt::testing {

// The journal's message for a refused lock removal.
inline constexpr std::string_view kRemovalRefused = "отклонено снятие защиты по токену (барьер Ф1)";

// The lines of `text` that end with a line feed, and the unended tail (what
// a writer killed in the middle of a line leaves).
struct Lines {
  std::vector<std::string> whole;
  std::string tail;
};

inline Lines SplitLines(std::string_view text) {
  Lines out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    out.whole.emplace_back(text.substr(start, nl - start));
  }
  out.tail = std::string(text.substr(start));
  return out;
}

// The JSON object `text` holds, or none.
inline std::optional<boost::json::object> ParseObject(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.has_value() || !v->is_object()) return std::nullopt;
  return v->as_object();
}

}  // namespace brelt::testing
