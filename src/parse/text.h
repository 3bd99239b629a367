// Text helpers shared by the parsers of this module (not for other modules):
// the line rules of the script outputs, white-space fields and the quoted
// form in which messages show an offending text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelt::parse {

// Walks the text's lines: split at every line feed, each with Unicode white
// space removed at both ends (so a carriage return before the line feed goes
// too). Views point into the text; nothing is allocated.
//
//   LineReader lines(text);
//   while (std::optional<std::string_view> line = lines.next()) { … }
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The text split at runs of Unicode white space, empty pieces dropped.
std::vector<std::string_view> UnicodeFields(std::string_view text);

// The text in double quotes with escapes, as messages show it: printable
// characters (Cyrillic and emoji included) stay as they are; control and
// format characters, spaces other than the blank and bytes that are not
// UTF-8 are escaped as \n, \t, \x00, \u00a0 and the like.
std::string Quote(std::string_view text);

}  // namespace brelt::parse
