// proc_probe's location for the platform tests. Folders and environment
// changes come from support/support.h.
#pragma once

#include <string>

#include "platform/paths.h"

namespace brelt::platform::testing {

// Where proc_probe (built beside the test executable) lives.
inline std::string probePath() {
  auto exe = ExecutablePath();
  if (!exe.has_value()) return "proc_probe";
#ifdef _WIN32
  return PathToUtf8(exe->parent_path() / "proc_probe.exe");
#else
  return PathToUtf8(exe->parent_path() / "proc_probe");
#endif
}

}  // namespace brelt::platform::testing
