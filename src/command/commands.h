// The operator's two sub-commands: `brelt keygen` makes a key pair, `brelt
// sign` prints a signed command envelope. Each gets the arguments after its
// name, prints to `out` (and the option parser's complaints to `err`) and
// returns only an error value; the command line prints that error.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "base/error.h"

namespace brelt::command {

// Options: --priv-out FILE (written with mode 0600; an existing file is kept
// unless --force is given), --pub-out FILE.
// Without them the keys are printed as "PRIVATE: …" and "PUBLIC: …" lines.
Status RunKeygen(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Options: --key FILE, --op OP, --ttl DURATION (5m), --arg k=v (repeatable).
// Prints the envelope indented, or nothing at all when it fails.
Status RunSign(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace brelt::command
