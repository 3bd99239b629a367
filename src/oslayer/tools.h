// How the Windows seam runs the outside tools (internal to oslayer): console
// tools with their output decoded to UTF-8, PowerShell with a fixed command
// text that switches its output to UTF-8 first, and the opening of a link by
// the program registered for its scheme.
//
// PowerShell never gets a value inside its command text: a script's path and
// argument reach it as environment variables, so nothing a caller passes can
// change what the command does. Each fixed text begins with a comment naming
// it ("<# brelt:NAME #>"), by which the stand-ins of the tests tell them apart.
//
// THREAD-SAFETY: stateless.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelt::oslayer::internal {

struct ExitRun {
  std::string output;  // standard output and error together, UTF-8
  int exitCode = 0;
};

// A non-zero exit is an answer, not an error; only a failed start or wait
// (a cancelled context included) is.
Result<ExitRun> runExit(const Context& ctx, std::string program, std::vector<std::string> args);

// A script file run through PowerShell, with `arg` as its one argument (none
// when empty); its exit code as the script set it.
Result<ExitRun> runScript(const Context& ctx, const std::filesystem::path& script, std::string_view arg);

// One of the seam's own fixed PowerShell texts, named `name`; `env` carries
// whatever the text reads.
Result<ExitRun> runInline(const Context& ctx, std::string_view name, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> env = {});

// Opens a link with the program registered for its scheme, on the desktop of
// the user at the console. Only printable ASCII without blanks and quotes
// passes (a link is percent-encoded): the opener hands the link to the
// shell, which must take it as one link.
::brelt::Status openLink(const Context& ctx, std::string_view link);

std::string trimmed(std::string_view s);

}  // namespace brelt::oslayer::internal
