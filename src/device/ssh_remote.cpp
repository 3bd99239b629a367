/*
 * Turns remote operations into shell command lines, runs them over ssh, and sorts the results into
 * values and errors. The line builders quote the caller's arguments and paths and put the
 * privilege prefix in front. Exec, Exists and Read each need one round trip, while Write stages
 * the data locally, copies it with scp and then installs it with a second command. The endpoint is
 * the only state, and the calls do not change it.
 */
#include "device/ssh_remote.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/random.h"
#include "platform/paths.h"
#include "platform/private_dir.h"
#include "sshtools/sshtools.h"

namespace brelt::device {

using sshtools::ShellQuote;

// The trailing blank is part of the prefix, so callers can join it straight to a command, and for
// root nothing is added.
std::string SSHRemote::privilege() const { return server_.User == "root" ? "" : "sudo -n "; }

// The remote shell receives one string, so each argument is quoted on its own: "a b" stays one
// argument instead of splitting in two. An empty list is refused because the line would otherwise
// be the bare prefix.
brelt::Result<std::string> SSHRemote::execLine(const std::vector<std::string>& args) const {
  if (args.empty()) return Fail("device/ssh: пустая команда");
  std::vector<std::string> quoted;
  quoted.reserve(args.size());
  for (const std::string& a : args) quoted.push_back(ShellQuote(a));
  return privilege() + strings::Join(quoted, " ");
}

std::string SSHRemote::existsLine(std::string_view path) const {
  return privilege() + "test -f " + ShellQuote(path);
}

// The "--" ends cat's options, so a path beginning with a dash is still read as a file name.
std::string SSHRemote::readLine(std::string_view path) const { return privilege() + "cat -- " + ShellQuote(path); }

// With path "/etc/a.conf" and suffix "x1" the data passes through "/etc/a.conf.new-x1". That name
// sits beside the target because mv is a single rename only within one file system, and /tmp may
// be another. The mode is set before the rename, so the new content never appears at the path with
// wider rights. The status is saved in rc before rm runs, since rm's own status would otherwise
// hide a failed install or mv.
std::string SSHRemote::installLine(std::string_view tmp, std::string_view path, std::string_view suffix) const {
  std::string next = std::string(path) + ".new-" + std::string(suffix);
  std::string p = privilege();
  return fmt::format("{}install -m 600 {} {} && {}mv -f {} {}; rc=$?; rm -f {}; exit $rc", p, ShellQuote(tmp),
                     ShellQuote(next), p, ShellQuote(next), ShellQuote(path), ShellQuote(tmp));
}

ExecOutput SSHRemote::Exec(const Context& ctx, const std::vector<std::string>& args) {
  brelt::Result<std::string> line = execLine(args);
  if (!line.has_value()) return {.Output = {}, .Err = Fail(line.error())};
  platform::ProcessSpec spec = server_.SSH(*line);
  // The manager quotes the toolkit's words from the output, whichever
  // stream they went to.
  spec.combineOutput = true;
  brelt::Result<platform::ProcessResult> r = server_.Call(ctx, spec, kToolkitLimit);
  if (!r.has_value()) return {.Output = {}, .Err = Fail(r.error())};
  // A non-zero exit fills both fields, so the caller gets the output along with the error. Explain
  // must read the result before the next line moves r->out away.
  Status err = r->exitCode == 0 ? Ok() : Status(Fail(server_.Explain(spec, *r)));
  return {.Output = std::move(r->out), .Err = std::move(err)};
}

brelt::Result<bool> SSHRemote::Exists(const Context& ctx, std::string_view path) {
  // The streams stay separate here, unlike in Exec, because the check for a missing file looks at
  // r->err alone.
  platform::ProcessSpec spec = server_.SSH(existsLine(path));
  brelt::Result<platform::ProcessResult> r = server_.Call(ctx, spec);
  if (!r.has_value()) return FailWrap("device/ssh", r.error());
  if (r->exitCode == 0) return true;
  // "test" prints nothing; a status 1 with words is sudo (or the shell)
  // refusing, not a missing file.
  if (r->exitCode == 1 && strings::TrimSpace(r->err).empty()) return false;
  return FailWrap("device/ssh", server_.Explain(spec, *r));
}

brelt::Result<std::string> SSHRemote::Read(const Context& ctx, std::string_view path) {
  auto r = server_.Run(ctx, server_.SSH(readLine(path)));
  if (!r.has_value()) return FailWrap("device/ssh", r.error());
  return std::move(r->out);
}

Status SSHRemote::Write(const Context& ctx, std::string_view path, std::string_view data) {
  BRELT_ASSIGN_OR_RETURN_WRAP(platform::PrivateTempDir stage, platform::PrivateTempDir::Create("brelt-dev-"),
                              "device/ssh");
  std::filesystem::path local = stage.file("f");
  BRELT_TRY_WRAP(platform::WriteNewFile(local, data, 0600), "device/ssh");
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string suffix, crypto::RandomName(6), "device/ssh");
  // The random suffix names both the upload and the file beside the target, which keeps
  // overlapping writes apart. The upload goes to /tmp because scp runs as the log-in user, without
  // the sudo prefix.
  std::string tmp = "/tmp/.brelt-dev-" + suffix;

  BRELT_ASSIGN_OR_RETURN_WRAP(platform::ProcessSpec scp, server_.SCP({platform::PathToUtf8(local)}, tmp),
                              "device/ssh: scp");
  BRELT_TRY_WRAP(server_.Run(ctx, scp), "device/ssh: scp");

  platform::ProcessSpec ssh = server_.SSH(installLine(tmp, path, suffix));
  ssh.combineOutput = true;
  brelt::Result<platform::ProcessResult> moved = server_.Call(ctx, ssh);
  if (!moved.has_value()) return FailWrap("device/ssh: запись файла", moved.error());
  if (moved->exitCode == 0) return Ok();
  std::string_view out = strings::TrimSpace(moved->out);
  // Status 255 is how ssh reports its own failure, so the endpoint explains it, as it does when
  // there are no words to quote. Otherwise the remote command's own last words become the message.
  if (moved->exitCode == 255 || out.empty()) return FailWrap("device/ssh: запись файла", server_.Explain(ssh, *moved));
  return Failf("device/ssh: запись файла: {}", sshtools::OutputTail(out));
}

brelt::Result<std::shared_ptr<SSHRemote>> NewSSHRemote(sshtools::Endpoint server) {
  BRELT_TRY_WRAP(server.Validate(), "device/ssh");
  return std::make_shared<SSHRemote>(std::move(server));
}

}  // namespace brelt::device
