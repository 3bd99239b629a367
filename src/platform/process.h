// Child processes: a program found on PATH, an argument list (never a shell),
// extra environment, standard input empty or given, standard output and error
// captured separately or together, and the exit code.
//
// POSIX: posix_spawnp + poll. Windows: CreateProcessW with the quoting rules
// that CommandLineToArgvW undoes, and pipes. When the context stops (cancel or
// deadline) the child is killed and Run returns the context's error wrapped.
//
// THREAD-SAFETY: Run may be called from any number of threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelt::platform {

// The program is not on PATH (not installed): callers tell the user what to
// install. Start failures of that kind wrap it.
inline const Error ErrProgramNotFound{Error::Sentinel, "программа не найдена в PATH"};

struct ProcessSpec {
  std::string program;                                       // looked up on PATH when it has no folder part
  std::vector<std::string> args;                             // after the program name
  std::vector<std::pair<std::string, std::string>> extraEnv;  // added to (or replacing in) the parent's environment
  std::optional<std::string> stdinData;                      // nullopt: empty standard input
  bool combineOutput = false;                                // standard error goes into `out`, in order
  std::string workDir;                                       // empty: the parent's
  // 0: no bound. Otherwise each captured stream holds at most this many
  // bytes: a child that writes more is killed and Run fails with
  // ErrOutputLimit, so a peer on the far side of a pipe (a remote command
  // behind ssh) cannot make this process hold whatever it sends.
  size_t outputLimit = 0;
};

inline const Error ErrOutputLimit{Error::Sentinel, "вывод программы больше допустимого"};

struct ProcessResult {
  int exitCode = 0;
  std::string out;  // standard output (and error when combined)
  std::string err;  // standard error when not combined
};

// Runs the program to its end. A non-zero exit code is a result, not an error.
// The outputs hold everything the program wrote before it exited; a
// background process it left behind with the same handles is not waited for.
// Errors: the program could not be started ("запуск %s: …"), waiting failed,
// the context ended (the child is killed; the error wraps ErrCanceled or
// ErrDeadlineExceeded), or an output grew past spec.outputLimit (the child is
// killed; the error wraps ErrOutputLimit).
Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec);

// Windows command-line quoting (exposed for tests and the window opener):
// each argument quoted so that CommandLineToArgvW gives it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace brelt::platform
