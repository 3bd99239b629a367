/*
 * Prepares a password log-in session and runs ssh and scp through it. Dial refuses an empty
 * password and calls Open, which lays out the temporary folder; Run and Upload then both go
 * through runTool, which puts the password file in place for that one tool. The tools' known_hosts
 * lives in the same folder, so HostKey has to be called after a connection was made and before
 * Close removes the folder.
 */
#include "serverswap/ssh.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "sshtools/sshtools.h"

namespace brelt::serverswap {

namespace fs = std::filesystem;

std::string_view askpassName() {
#ifdef _WIN32
  return "askpass.cmd";
#else
  return "askpass.sh";
#endif
}

std::string askpassScript(const fs::path& passPath) {
#ifdef _WIN32
  (void)passPath;
  // The password file lies beside the script; %~dp0 is the script's folder
  // with a trailing backslash.
  return "@type \"%~dp0pass\"\r\n";
#else
  return "#!/bin/sh\ncat " + sshtools::ShellQuote(platform::PathToUtf8(passPath)) + "\n";
#endif
}

Result<std::unique_ptr<sshRunner>> sshRunner::Open(std::string_view host, int port, std::string_view password) {
  BRELT_ASSIGN_OR_RETURN_WRAP(platform::PrivateTempDir dir,
                              platform::PrivateTempDir::Create(std::string(kLocalPrefix) + "ssh-"),
                              "ssh: временный каталог");
  auto runner = std::unique_ptr<sshRunner>(new sshRunner());
  runner->server_ = {.Host = std::string(host),
                     .Port = port,
                     .User = "root",
                     .KnownHostsPath = dir.file("known_hosts"),
                     .ConnectTimeout = kConnectTimeout,
                     .Askpass = dir.file(askpassName())};
  runner->password_ = std::string(password);
  // The mode includes the execute bit because ssh starts this file as a program. This step must
  // come before dir is moved into the runner, since it still asks dir for the password file's
  // path.
  BRELT_TRY_WRAP(platform::WriteNewFile(runner->server_.Askpass, askpassScript(dir.file("pass")), 0700),
                 "ssh: askpass-помощник");
  runner->dir_ = std::move(dir);
  return runner;
}

// A moved-from object has an empty path, so the file is removed once, by the last holder.
sshRunner::PasswordFile::~PasswordFile() {
  if (!path_.empty()) (void)platform::RemoveFile(path_);  // the folder goes too, with the session
}

Result<sshRunner::PasswordFile> sshRunner::providePassword() const {
  fs::path pass = dir_.file("pass");
  BRELT_TRY_WRAP(platform::WriteNewFile(pass, password_, 0600), "ssh: файл пароля");
  return PasswordFile(std::move(pass));
}

Result<platform::ProcessResult> sshRunner::runTool(const Context& ctx, const platform::ProcessSpec& spec,
                                                   std::chrono::seconds limit) const {
  // Close empties the folder's path; a later call ends here, before the password is written.
  if (dir_.path().empty()) return Fail(fmt::format("{} не удался: сеанс уже закрыт", spec.program));
  // pass is not read again, but its lifetime matters: its destructor deletes the file when this
  // function returns, after success and failure alike.
  BRELT_ASSIGN_OR_RETURN(PasswordFile pass, providePassword());
  auto res = server_.Run(ctx, spec, limit);
  if (!res.has_value()) return FailWrap(fmt::format("{} не удался", spec.program), res.error());
  return res;
}

Status sshRunner::Close() { return dir_.Remove(); }

Result<std::string> sshRunner::Run(const Context& ctx, std::string_view commandLine, std::chrono::seconds limit) {
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult res, runTool(ctx, server_.SSH(commandLine), limit));
  return std::move(res.out);
}

Status sshRunner::Upload(const Context& ctx, const fs::path& local, std::string_view remote,
                         std::chrono::seconds limit) {
  // A command that SCP refuses to build ends the upload before runTool writes the password.
  auto spec = server_.SCP({platform::PathToUtf8(local)}, remote);
  if (!spec.has_value()) return FailWrap("scp не удался", spec.error());
  BRELT_TRY(runTool(ctx, *spec, limit));
  return Ok();
}

Result<std::string> sshRunner::HostKey() {
  auto text = platform::ReadFile(server_.KnownHostsPath);
  if (!text.has_value()) return FailWrap("ssh: временный known_hosts не прочитан", text.error());
  return std::move(*text);
}

Result<std::unique_ptr<Runner>> sshDialer::Dial(const Context&, std::string_view host, int port,
                                                std::string_view password) {
  // ctx goes unused because nothing connects here; a wrong password or an unreachable host shows
  // only at the first Run or Upload.
  if (password.empty()) return Fail("ssh: пустой пароль");
  BRELT_ASSIGN_OR_RETURN(std::unique_ptr<sshRunner> runner, sshRunner::Open(host, port, password));
  return std::unique_ptr<Runner>(std::move(runner));
}

}  // namespace brelt::serverswap
