/*
 * Builds the argument lists for the OpenSSH tools and turns their results into errors. The spec
 * builders only fill a ProcessSpec; nothing starts until one reaches Run, and UsePasswordLogin can
 * amend it in between. None of the builders calls CheckDestination, so checking user and host
 * beforehand is left to the caller.
 */
#include "sshtools/sshtools.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace brelt::sshtools {

std::string ShellQuote(std::string_view value) {
  std::string out;
  // Exact when the value holds no quote; each quote adds three more bytes.
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      // it's comes out as 'it'\''s', and an empty value as '', which the shell still counts as an
      // argument.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::vector<std::string> KeyOnlyOpts(std::string_view keyPath, int connectTimeoutSeconds) {
  int timeout = connectTimeoutSeconds > 0 ? connectTimeoutSeconds : kDefaultConnectTimeout;
  // ssh keeps the first value it obtains for such settings, so a BatchMode=no appended later would
  // not win.
  return {
      "-o", "BatchMode=yes",
      "-o", "PasswordAuthentication=no",
      "-o", "KbdInteractiveAuthentication=no",
      "-o", "PubkeyAuthentication=yes",
      "-o", "IdentitiesOnly=yes",
      "-o", fmt::format("ConnectTimeout={}", timeout),
      "-i", std::string(keyPath),
  };
}

namespace {

bool unsafeDestinationPart(std::string_view s) {
  if (!s.empty() && s.front() == '-') return true;
  // Unsigned, because with a signed char the UTF-8 bytes from 0x80 up would be negative and count
  // as control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string destination(std::string_view user, std::string_view host) {
  return fmt::format("{}@{}", user, host);
}

}  // namespace

Status CheckDestination(std::string_view user, std::string_view host) {
  if (unsafeDestinationPart(user)) return Failf("недопустимое имя пользователя {}", strings::Quote(user));
  if (unsafeDestinationPart(host)) return Failf("недопустимое имя сервера {}", strings::Quote(host));
  return Ok();
}

platform::ProcessSpec SSHSpec(const std::vector<std::string>& opts, int port, std::string_view user,
                              std::string_view host, std::string_view remoteCommand) {
  platform::ProcessSpec spec;
  spec.program = "ssh";
  spec.args = opts;
  spec.args.push_back("-p");
  spec.args.push_back(std::to_string(port));
  spec.args.push_back(destination(user, host));
  spec.args.emplace_back(remoteCommand);
  return spec;
}

platform::ProcessSpec SCPSpec(const std::vector<std::string>& opts, int port,
                              const std::vector<std::string>& localFiles, std::string_view user,
                              std::string_view host, std::string_view remotePath) {
  platform::ProcessSpec spec;
  spec.program = "scp";
  spec.args = opts;
  // Upper case, since scp's lower-case -p means preserving times and modes.
  spec.args.push_back("-P");
  spec.args.push_back(std::to_string(port));
  spec.args.insert(spec.args.end(), localFiles.begin(), localFiles.end());
  spec.args.push_back(fmt::format("{}:{}", destination(user, host), remotePath));
  return spec;
}

platform::ProcessSpec KeyscanSpec(std::string_view host, int port) {
  platform::ProcessSpec spec;
  spec.program = "ssh-keyscan";
  spec.args = {"-t", "ed25519", "-p", std::to_string(port), "-T", "10", std::string(host)};
  return spec;
}

// Changes only environment and input, not the arguments: options from KeyOnlyOpts would still
// forbid passwords, so the spec needs others.
void UsePasswordLogin(platform::ProcessSpec& spec, std::string_view askpassProgram) {
  spec.extraEnv.emplace_back("SSH_ASKPASS", std::string(askpassProgram));
  spec.extraEnv.emplace_back("SSH_ASKPASS_REQUIRE", "force");
  spec.extraEnv.emplace_back("DISPLAY", "none");
  spec.extraEnv.emplace_back("SSH_AUTH_SOCK", "");
  spec.stdinData = std::string();
}

std::string ExitText(int exitCode) { return fmt::format("код выхода {}", exitCode); }

// For example, "a\n\n b" joins to "a | b" (5 bytes); with maxBytes 3 the cut starts at 2 and gives
// "…| b".
std::string OutputTail(std::string_view text, size_t maxBytes) {
  std::string joined;
  for (std::string_view line : strings::Split(text, '\n')) {
    line = strings::TrimSpace(line);
    if (line.empty()) continue;
    if (!joined.empty()) joined += " | ";
    joined += line;
  }
  if (joined.size() <= maxBytes) return joined;
  // Moving forward drops a split character instead of exceeding the limit; with maxBytes 0 this
  // equals the size and only the mark remains.
  size_t from = joined.size() - maxBytes;
  // A UTF-8 continuation byte (10xxxxxx) is never where a character starts.
  while (from < joined.size() && (static_cast<unsigned char>(joined[from]) & 0xC0) == 0x80) ++from;
  return "…" + joined.substr(from);
}

Error FailureOf(const platform::ProcessResult& result) {
  std::string_view err = strings::TrimSpace(result.err);
  if (!err.empty()) return Error(std::string(err));
  return Error(ExitText(result.exitCode));
}

Result<platform::ProcessResult> Run(const Context& ctx, const platform::ProcessSpec& spec) {
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult result, platform::Run(ctx, spec));
  // Standard output is dropped on failure, and the exit code shows only when standard error is
  // blank.
  if (result.exitCode != 0) return Fail(FailureOf(result));
  return result;
}

}  // namespace brelt::sshtools
