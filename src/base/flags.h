// Option parser shared by every sub-command with options.
//
// An option is written with one or two leading dashes; its value follows
// after a blank or "="; boolean options take no value ("-x" sets true,
// "-x=false" clears). Parsing stops at the first argument that is not an
// option (and after "--"). Durations are written like 90s, 5m, 1h30m, 300ms.
// An undefined option or a bad value prints the parser's complaint and the
// option list with help texts to the given stream and fails; -h, -help and
// --help print the list and fail with ErrHelp.
//
// Targets are bound by pointer when the option is defined; their values at
// that time are the defaults.
//
// THREAD-SAFETY: a FlagSet belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::flags {

inline const Error ErrHelp{Error::Sentinel, "запрошена справка"};

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::string usage);
  // May be given many times; each value is appended.
  void StringList(std::string name, std::vector<std::string>* target, std::string usage);

  Status Parse(std::span<const std::string> args, std::ostream& errOut);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line.
  bool Given(std::string_view name) const;
  // "Использование brelt sign:" followed by one block per option, sorted by name.
  std::string Usage() const;

 private:
  struct Option;
  std::string name_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;

 public:
  ~FlagSet();
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
};

// "90s", "5m", "1h30m", "1.5h", "300ms", "0"; a sign is allowed. Units: ns us µs ms s m h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The same syntax back: "5m0s", "1h30m0s", "300ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace brelt::flags
