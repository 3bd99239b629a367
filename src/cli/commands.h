// The sub-commands' own functions. Each returns only an error value: none
// means success. `Main` dispatches the command line to them (see main.cpp);
// a function is declared here once its sub-command exists.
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
