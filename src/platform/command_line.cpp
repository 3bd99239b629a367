// Windows command-line quoting. It lives outside win/ so that both builds can
// test it; the rules are the ones CommandLineToArgvW and the C runtime undo.
#include <string>

#include "platform/process.h"

namespace brelt::platform {

namespace {

bool needsQuotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string QuoteWindowsArg(std::string_view arg) {
  if (!needsQuotes(arg)) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only when a quote follows: then each one is doubled
    // and the quote itself gets one more.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows the trailing backslashes, so they are doubled too.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is parsed by other rules (no backslash escapes, a quote
  // ends it), and file names cannot hold quotes, so plain quoting suffices.
  bool quote = program.empty() || program.find_first_of(" \t") != std::string_view::npos;
  std::string line;
  if (quote) line.push_back('"');
  line.append(program);
  if (quote) line.push_back('"');
  for (const auto& a : args) {
    line.push_back(' ');
    line += QuoteWindowsArg(a);
  }
  return line;
}

}  // namespace brelt::platform
