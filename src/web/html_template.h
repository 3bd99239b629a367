// A page template with named placeholders, written {{Name}}.
//
// Parsing walks the HTML once and binds each placeholder to the place it
// stands in: element text (a title's text included) or the quoted value of a
// plain-text attribute (data-*, aria-*, title, alt, placeholder, value, lang,
// label, and content of a named meta element). Every other place — a tag or
// attribute name, an unquoted value, a URL, style or event-handler attribute,
// a meta element with http-equiv, the inside of script, style or a comment —
// is refused when the template is parsed. Filling escapes each value for its
// place, so a value can never turn into markup, a URL or code, whatever
// characters it holds.
//
// THREAD-SAFETY: a parsed template is immutable; Fill may run on any number
// of threads at once.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::web {

class HtmlTemplate {
 public:
  // `names` lists the placeholders the template may use; a placeholder with
  // another name is refused.
  static Result<HtmlTemplate> Parse(std::string_view text, std::vector<std::string> names);

  // `values[i]` fills the placeholder names[i]; a missing value counts as empty.
  std::string Fill(std::span<const std::string_view> values) const;

  enum class Place { kText, kAttribute };

  struct Piece {
    std::string literal;  // written as it is, before the slot
    int slot = -1;        // index into the names, or -1 for none
    Place place = Place::kText;
  };

 private:
  explicit HtmlTemplate(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  std::vector<Piece> pieces_;
};

// Escapers of the two places (the window's own markup uses the text one). Both write &, <, >, " and '
// as character references and replace NUL and bytes that are not UTF-8 with
// U+FFFD; the attribute form also encodes tab, line breaks, form feed, = and `,
// so the value survives exactly as written.
std::string EscapeHtmlText(std::string_view s);
std::string EscapeHtmlAttribute(std::string_view s);

}  // namespace brelt::web
