// The command line's entry point. `Main` dispatches to the sub-commands'
// own functions, which live in their modules' headers (service/run_serve.h,
// heal/commands.h, update/commands.h, ...) and each return only an error
// value: none means success.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::cli {

// Dispatches one command line (arguments after the program name) and returns
// the process exit code: 0 success, 1 a recognised sub-command failed, 2 usage.
int Main(std::span<const std::string> args);

}  // namespace brelt::cli
