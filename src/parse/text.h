// The line rules of the script outputs, shared by the parsers of this module
// (not for other modules). Decoding, white space and the quoted form of
// messages come from base/strings.
#pragma once

#include <optional>
#include <string_view>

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

}  // namespace brelt::parse
