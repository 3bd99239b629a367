// Feeds the input, split at NUL bytes, as an argument list to an option parser
// with one option of each kind, and each piece to ParseDuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/flags.h"

using namespace brelt;

namespace {

void checkDuration(const std::string& text) {
  auto d = flags::ParseDuration(text);
  if (!d.has_value()) return;
  // What was read must print as text that reads back to the same duration.
  std::string printed = flags::FormatDuration(*d);
  auto back = flags::ParseDuration(printed);
  if (!back.has_value() || *back != *d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const auto& a : args) checkDuration(a);

  std::string s;
  bool b = false;
  std::chrono::nanoseconds d{5'000'000'000};
  std::vector<std::string> list;
  flags::FlagSet fs("fuzz");
  fs.String("s", &s, "строка");
  fs.Bool("b", &b, "флаг");
  fs.Duration("d", &d, "длительность");
  fs.StringList("l", &list, "список");
  std::ostringstream out;
  auto st = fs.Parse(args, out);
  if (st.has_value()) {
    // The arguments left over are a tail of the input.
    const auto& rest = fs.Args();
    if (rest.size() > args.size()) std::abort();
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != args[args.size() - rest.size() + i]) std::abort();
    }
  } else if (out.str().empty()) {
    std::abort();  // every failure prints something
  }
  return 0;
}
