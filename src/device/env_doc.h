// The client's settings file on the toolkit's server, client.env: lines
// NAME=value, a value optionally in double or single quotes. The device
// manager reads a few names and rewrites two of them; every other line
// (comments included) goes back exactly as it was read.
//
// THREAD-SAFETY: a value type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::device {

class envDoc {
 public:
  // The text with one final line break removed, split at each line break;
  // an empty text has no lines. Nothing is trimmed.
  static envDoc parseEnv(std::string_view text);

  // The value of the one line "name=…", without one pair of enclosing double
  // or single quotes; empty when no line names it. A second line for the
  // name is an error: which of the two the toolkit obeys is unknown.
  brelt::Result<std::string> get(std::string_view name) const;

  // "name=value", unquoted, in place of the name's line or appended.
  void set(std::string_view name, std::string_view value);

  // The lines joined with line breaks, plus one final line break.
  std::string bytes() const;

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace brelt::device
