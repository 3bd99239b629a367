// Child processes: a program found on PATH, an argument list (never a shell),
// extra environment, standard input empty or given, standard output and error
// captured separately or together, and the exit code.
//
// POSIX: posix_spawnp + poll. Windows: CreateProcessW with the quoting rules
// that CommandLineToArgvW undoes, and pipes. When the context stops (cancel or
// deadline) the child is killed and Run returns the context's error wrapped.
//
// Windows tools print in the code page of their console, not in UTF-8: a
// Russian Windows' schtasks answers in cp866. A spec that says its outputs
// are such text (`consoleText`) gets them back as UTF-8.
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
  // The outputs are a Windows console tool's text. On Windows they come back
  // as UTF-8, decoded from the console code page the child printed in (the
  // system's OEM code page: the child gets a console of its own), unless they
  // are valid UTF-8 already. Elsewhere they are left as they are. Off for
  // bytes that must pass unchanged (a remote file read over ssh).
  bool consoleText = false;
  // Windows: when this process runs as the system account (the watchdog's
  // boot task runs `brelt serve` so), the child starts in the session of the
  // user at the console, with that user's rights and environment, so that a
  // program the user is meant to see (Happ, the handler of a link) opens on
  // the user's desktop instead of the invisible service session; `extraEnv`
  // is then not used. With nobody at the console the start fails. For any
  // other account, and elsewhere, it changes nothing.
  bool userSession = false;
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

// Starts the program and does not wait for it: for a program that keeps
// running on its own (Happ). Standard input and both outputs are the null
// device; the child outlives the call and this process. Errors: the program
// could not be started ("запуск %s: …"), or the context had ended.
Status Launch(const Context& ctx, const ProcessSpec& spec);

// `bytes` as UTF-8: unchanged when they are valid UTF-8 (ASCII included),
// else decoded from the Windows code page `codePage` (866 for the Russian
// OEM code page). Outside Windows there is no code-page table to decode with
// and invalid UTF-8 comes back unchanged.
std::string DecodeConsoleText(std::string_view bytes, unsigned codePage);

// Windows command-line quoting (exposed for tests and the window opener):
// each argument quoted so that CommandLineToArgvW gives it back unchanged.
std::string QuoteWindowsArg(std::string_view arg);
std::string BuildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace brelt::platform
