// The output of the self-test script selftest.sh: a header with the mode,
// numbered sections of check lines marked ✅/⚠/❌, and one summary line
// that must agree with the check lines and the script's exit code.
//
// THREAD-SAFETY: pure functions; the compiled patterns are built once and
// shared read-only, so any thread may call them at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brelt::parse {

// One check line.
struct Check {
  std::string Section;  // title of the enclosing numbered section; empty before the first
  std::string Level;    // "ok", "warn" or "fail"
  std::string Text;     // the line after its mark, trimmed

  void write(json::Writer& w) const;
};

// A parsed self-test run.
struct SelfTest {
  std::string Mode;  // "online" or "offline"
  std::vector<Check> Checks;
  int64_t Greens = 0;
  int64_t Warns = 0;
  int64_t Fails = 0;
  std::string Verdict;  // "green", "warn", "red" or "premature"
  int64_t ExitCode = 0;

  // Keys "mode", "checks" (null when empty), "greens", "warns", "fails",
  // "verdict", "exit_code".
  void write(json::Writer& w) const;
};

// The level mark that opens a trimmed line.
struct LevelMark {
  std::string_view level;  // "ok", "warn" or "fail"; empty when !found
  std::string_view rest;   // the line after the mark (and a U+FE0F behind ⚠), trimmed
  bool found = false;
};

// ✅ → "ok", ❌ → "fail", ⚠ (with or without U+FE0F) → "warn".
LevelMark markLevel(std::string_view line);

// The record of a run, checked for agreement between the summary line, the
// check lines and the exit code: 0 green, 1 warn, 2 red, and 3 for a run
// stopped early (no summary, warnings and no failure: verdict "premature").
Result<SelfTest> ParseSelfTest(std::string_view output, int64_t exitCode);

}  // namespace brelt::parse
