// The output of the lock script's "status": four lines telling whether the
// protection flag is on, the packet filter runs, the protection rules are
// loaded, and the filter's main rule set holds the anchor they act through.
//
// THREAD-SAFETY: a pure function over a constant table; any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace brelt::parse {

struct ProtectStatus {
  bool FlagOn = false;
  bool PFRunning = false;
  bool RulesLoaded = false;
  bool MainAnchor = false;

  // The user asked for protection and the filter enforces the rules.
  bool Protected() const { return FlagOn && PFRunning && RulesLoaded; }
  // The rules actually take effect, whatever the flag says.
  bool Lock() const { return PFRunning && RulesLoaded && MainAnchor; }
};

// Every one of the four lines is required; an unknown value on one of them is
// refused; other lines are ignored and a repeated line takes the later value.
Result<ProtectStatus> ParseProtectStatus(std::string_view output);

}  // namespace brelt::parse
