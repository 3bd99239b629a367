/*
 * Delivers files to a remote directory in two steps: one ssh command creates the directory and
 * deletes expired journal files, then scp uploads the paths. If the first step fails, nothing is
 * copied. The target is checked once, at construction, and later steps rely on that.
 */
#include "logs/transport.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "sshtools/sshtools.h"

namespace brelt::logs {

Result<std::shared_ptr<SSHTransport>> NewSSHTransport(SSHTarget target, ToolRunner runner) {
  BRELT_TRY_WRAP(target.Server.Validate(), "logs/ssh");
  // A leading slash also keeps mkdir and find from taking the path for an option.
  if (!target.RemoteDir.starts_with('/')) {
    return Failf("logs/ssh: RemoteDir должен быть абсолютным путём, получено {}", strings::Quote(target.RemoteDir));
  }
  if (runner) target.Server.Runner = std::move(runner);
  return std::shared_ptr<SSHTransport>(new SSHTransport(std::move(target)));
}

std::vector<std::string> SSHTransport::baseOpts() const { return target_.Server.Options(); }

std::string SSHTransport::remoteCommand() const {
  std::string dir = sshtools::ShellQuote(target_.RemoteDir);
  std::string command = "mkdir -p " + dir;
  if (target_.RetentionDays > 0) {
    // Quoting the pattern leaves its expansion to find, not the remote shell. find counts age in
    // whole days, so +30 matches from 31 days on.
    command += fmt::format(" && find {} -type f -name {} -mtime +{} -delete", dir,
                           sshtools::ShellQuote("events-*.jsonl"), target_.RetentionDays);
  }
  return command;
}

::brelt::Status SSHTransport::Send(const Context& ctx, const std::vector<std::filesystem::path>& paths) {
  // An empty list skips the remote cleanup too.
  if (paths.empty()) return Ok();
  BRELT_TRY(runSSH(ctx, remoteCommand()));
  return runSCP(ctx, paths);
}

::brelt::Status SSHTransport::runSSH(const Context& ctx, const std::string& command) const {
  auto r = target_.Server.Run(ctx, target_.Server.SSH(command));
  if (!r.has_value()) return FailWrap("logs/ssh: ssh не удался", r.error());
  return Ok();
}

// A day's journal is small; a slow link gets a few minutes for it.
constexpr std::chrono::minutes kCopyLimit{5};

::brelt::Status SSHTransport::runSCP(const Context& ctx, const std::vector<std::filesystem::path>& paths) const {
  ::brelt::Status sent = target_.Server.Upload(ctx, paths, target_.RemoteDir, kCopyLimit);
  if (!sent.has_value()) return FailWrap("logs/ssh: scp не удался", sent.error());
  return Ok();
}

}  // namespace brelt::logs
