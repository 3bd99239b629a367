// The update sub-commands. `brelt sign-update` runs on the operator's machine
// and prints a signed manifest; `brelt apply-update` and `brelt
// rollback-update` run on the client's desktop. Each gets the arguments after
// its name, prints to `out` (the option parser's complaints to `err`) and
// returns only an error value; the command line prints that error.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/error.h"

namespace brelt::update {

// Options: --key, --version, --stage, --platform, --binary, --url,
// --allow-downgrade, --expires-in. Prints nothing unless it succeeds.
Status RunSignUpdate(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Options: --manifest, --binary, --role, --client, --target.
Status RunApplyUpdate(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Option: --target.
Status RunRollbackUpdate(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace brelt::update
