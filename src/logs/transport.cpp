#include "logs/transport.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "knownhosts/knownhosts.h"
#include "platform/paths.h"
#include "sshtools/sshtools.h"

namespace brelt::logs {

Result<std::shared_ptr<SSHTransport>> NewSSHTransport(SSHConfig cfg, ToolRunner runner) {
  if (cfg.Host.empty()) return Fail("logs/ssh: пустой host сервера логов");
  if (cfg.User.empty()) return Fail("logs/ssh: пустой ssh_user сервера логов");
  if (cfg.Port < 1 || cfg.Port > 65535) return Failf("logs/ssh: порт вне 1..65535: {}", cfg.Port);
  if (cfg.KeyPath.empty()) return Fail("logs/ssh: не задан путь к SSH-ключу (досыл только по ключу, не по паролю)");
  if (!cfg.RemoteDir.starts_with('/')) {
    return Failf("logs/ssh: RemoteDir должен быть абсолютным путём, получено {}", strings::Quote(cfg.RemoteDir));
  }
  // Host and user come from the profile; one that ssh would read as an
  // option must never reach its command line.
  if (auto dest = sshtools::CheckDestination(cfg.User, cfg.Host); !dest.has_value()) {
    return FailWrap("logs/ssh", dest.error());
  }
  if (!runner) runner = sshtools::Run;
  return std::shared_ptr<SSHTransport>(new SSHTransport(std::move(cfg), std::move(runner)));
}

std::vector<std::string> SSHTransport::baseOpts() const {
  std::vector<std::string> opts = sshtools::KeyOnlyOpts(platform::PathToUtf8(cfg_.KeyPath), cfg_.ConnectTimeout);
  std::vector<std::string> hostKey = knownhosts::StrictOpts(cfg_.KnownHostsPath);
  opts.insert(opts.end(), hostKey.begin(), hostKey.end());
  return opts;
}

std::string SSHTransport::remoteCommand() const {
  std::string dir = sshtools::ShellQuote(cfg_.RemoteDir);
  std::string command = "mkdir -p " + dir;
  if (cfg_.RetentionDays > 0) {
    command += fmt::format(" && find {} -type f -name {} -mtime +{} -delete", dir,
                           sshtools::ShellQuote("events-*.jsonl"), cfg_.RetentionDays);
  }
  return command;
}

::brelt::Status SSHTransport::Send(const Context& ctx, const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return Ok();
  BRELT_TRY(runSSH(ctx, remoteCommand()));
  return runSCP(ctx, paths);
}

::brelt::Status SSHTransport::runSSH(const Context& ctx, const std::string& command) const {
  return run(ctx, sshtools::SSHSpec(baseOpts(), static_cast<int>(cfg_.Port), cfg_.User, cfg_.Host, command));
}

::brelt::Status SSHTransport::runSCP(const Context& ctx, const std::vector<std::filesystem::path>& paths) const {
  std::vector<std::string> files;
  files.reserve(paths.size());
  for (const auto& p : paths) files.push_back(platform::PathToUtf8(p));
  return run(ctx, sshtools::SCPSpec(baseOpts(), static_cast<int>(cfg_.Port), files, cfg_.User, cfg_.Host,
                                    cfg_.RemoteDir + "/"));
}

::brelt::Status SSHTransport::run(const Context& ctx, const platform::ProcessSpec& spec) const {
  auto result = runner_(ctx, spec);
  if (!result.has_value()) return FailWrap(fmt::format("logs/ssh: {} не удался", spec.program), result.error());
  return Ok();
}

}  // namespace brelt::logs
