// Any bytes as page values: the page must still render, stay well-formed
// UTF-8, and hold no markup character beyond those of the template itself
// (an escaped value turns into character references, which have none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "web/page.h"

namespace {

size_t countMarkup(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (c == '<' || c == '>' || c == '"' || c == '\'') ? 1 : 0;
  return n;
}

bool isWellFormed(std::string_view s) {
  std::string again;
  for (std::string_view rest = s; !rest.empty();) {
    const auto [r, len] = brelt::strings::DecodeRune(rest);
    brelt::strings::AppendRune(again, r);
    rest.remove_prefix(len);
  }
  return again == s;
}

// Splits the input at its first four NUL bytes into the page's five values.
brelt::web::Page pageFrom(std::string_view in) {
  std::string parts[5];
  size_t i = 0;
  for (char c : in) {
    if (c == '\0' && i < 4) {
      ++i;
      continue;
    }
    parts[i] += c;
  }
  return {parts[0], parts[1], parts[2], parts[3], parts[4]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const size_t kTemplateMarkup = countMarkup(brelt::web::Render(brelt::web::Page{}).value());
  const auto page = pageFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto html = brelt::web::Render(page);
  if (!html.has_value() || !isWellFormed(*html)) std::abort();
  if (countMarkup(*html) != kTemplateMarkup) std::abort();
  const auto [a, b] = brelt::web::Initials(page.Brand);
  if (!isWellFormed(a) || !isWellFormed(b)) std::abort();
  return 0;
}
