// The shared forms of the OpenSSH client tools: every remote step runs `ssh`,
// `scp` or `ssh-keyscan` as a child process with an argument list (never a
// local shell), tied to the caller's context. This unit builds those argument
// lists, the key-only option set, the quoting of values inside the one remote
// command line, the environment for a password log-in through an askpass
// program, and the one rule for turning a failed run into a message. Each
// caller adds its own host-key options (knownhosts) and words its errors.
//
// THREAD-SAFETY: pure functions and stateless runs; call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace brelt::sshtools {

// Connect time-out used when the caller's setting is 0 or less.
inline constexpr int kDefaultConnectTimeout = 10;

// A value for the remote user's POSIX shell: in single quotes, each ' inside
// written as '\'' (close, escaped quote, reopen). Every value that goes into a
// remote command line passes through here, so no byte of it is ever read by
// the remote shell as syntax.
std::string ShellQuote(std::string_view value);

// The options of a key-only log-in, in this order: BatchMode, no password, no
// keyboard-interactive, public key only from the given identity, the connect
// time-out, then "-i" and the key file. The caller appends its host-key
// options.
std::vector<std::string> KeyOnlyOpts(std::string_view keyPath, int connectTimeoutSeconds);

// A user or host that the tools could read as an option (leading "-") or
// that holds blanks or control characters is refused: the destination of a
// command line must never change what the command does.
Status CheckDestination(std::string_view user, std::string_view host);

// ssh: options, "-p", port, user "@" host, then one argument holding the
// remote command line.
platform::ProcessSpec SSHSpec(const std::vector<std::string>& opts, int port, std::string_view user,
                              std::string_view host, std::string_view remoteCommand);

// scp: options, "-P", port, the local files, then user "@" host ":" remote
// path (a folder ends in "/").
platform::ProcessSpec SCPSpec(const std::vector<std::string>& opts, int port,
                              const std::vector<std::string>& localFiles, std::string_view user,
                              std::string_view host, std::string_view remotePath);

// ssh-keyscan: "-t" "ed25519" "-p" port "-T" "10" host.
platform::ProcessSpec KeyscanSpec(std::string_view host, int port);

// Turns `spec` into a password log-in: the inherited environment plus
// SSH_ASKPASS (the askpass program), SSH_ASKPASS_REQUIRE=force, DISPLAY=none
// and an empty SSH_AUTH_SOCK (no agent), with an empty standard input, so
// that the tool takes the password from the askpass program's output only.
void UsePasswordLogin(platform::ProcessSpec& spec, std::string_view askpassProgram);

// The process error's own text for a tool that ran and exited non-zero.
std::string ExitText(int exitCode);

// How much of a tool's output a message quotes.
inline constexpr size_t kTailBytes = 400;

// Tool output for a one-line message: each line trimmed, empty ones dropped,
// the rest joined with " | "; when longer than `maxBytes`, "…" followed by
// its last `maxBytes` bytes or fewer, cut on a UTF-8 character boundary.
std::string OutputTail(std::string_view text, size_t maxBytes = kTailBytes);

// Runs the tool to its end. Success only for exit status 0; the result holds
// the captured standard output and error. A failure's message is the tool's
// standard error trimmed of white space, or, when that is empty, the process
// error's text (the start failure, the cancellation, or ExitText). A start
// failure or the context's end keeps its identity (ErrCanceled, ...).
// New code runs through an Endpoint (sshtools/endpoint.h), which also bounds
// the run in time and explains connection failures.
Result<platform::ProcessResult> Run(const Context& ctx, const platform::ProcessSpec& spec);

// The failure rule of Run for a run whose exit status the caller inspects
// itself (a remote "test -f" that ends with 1 means "no such file").
Error FailureOf(const platform::ProcessResult& result);

}  // namespace brelt::sshtools
