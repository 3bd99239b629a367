#include "device/ssh_remote.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/hex.h"
#include "crypto/random.h"
#include "knownhosts/knownhosts.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "sshtools/sshtools.h"

namespace brelt::device {
namespace {

namespace fs = std::filesystem;
using sshtools::ShellQuote;

// The message of a failed run: its error output trimmed, else the tool's
// own error text.
std::string failureText(const brelt::Result<platform::ProcessResult>& r) {
  if (!r.has_value()) return r.error().message();
  return sshtools::FailureOf(*r).message();
}

// A private local folder for the one file scp sends, removed with it.
class localStage {
 public:
  static brelt::Result<localStage> Create() {
    BRELT_ASSIGN_OR_RETURN(std::vector<uint8_t> id, crypto::RandomBytes(8));
    fs::path dir = platform::TempDir() / platform::Utf8ToPath("brelt-dev-" + crypto::HexEncode(id));
    std::error_code ec;
    if (!fs::create_directory(dir, ec)) {
      return Failf("временный каталог {}: {}", platform::PathToUtf8(dir), ec ? ec.message() : "уже существует");
    }
    localStage s;
    s.dir_ = dir;
    BRELT_TRY(platform::Chmod(dir, 0700));
    return s;
  }
  localStage() = default;
  localStage(localStage&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  localStage& operator=(localStage&&) = delete;
  ~localStage() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "f"; }

 private:
  fs::path dir_;
};

Status writePrivate(const fs::path& p, std::string_view data) {
  BRELT_ASSIGN_OR_RETURN(platform::OutFile f, platform::OutFile::Create(p, 0600));
  BRELT_TRY(f.Write(data));
  return f.Close();
}

}  // namespace

std::string SSHRemote::privilege() const { return cfg_.User == "root" ? "" : "sudo -n "; }

std::vector<std::string> SSHRemote::options() const {
  std::vector<std::string> opts = sshtools::KeyOnlyOpts(cfg_.KeyPath, cfg_.ConnectTimeout);
  std::vector<std::string> pin = knownhosts::StrictOpts(platform::Utf8ToPath(cfg_.KnownHostsPath));
  opts.insert(opts.end(), pin.begin(), pin.end());
  return opts;
}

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

std::string SSHRemote::readLine(std::string_view path) const { return privilege() + "cat -- " + ShellQuote(path); }

std::string SSHRemote::installLine(std::string_view tmp, std::string_view path, std::string_view suffix) const {
  std::string next = std::string(path) + ".new-" + std::string(suffix);
  std::string p = privilege();
  return fmt::format("{}install -m 600 {} {} && {}mv -f {} {}; rc=$?; rm -f {}; exit $rc", p, ShellQuote(tmp),
                     ShellQuote(next), p, ShellQuote(next), ShellQuote(path), ShellQuote(tmp));
}

ExecOutput SSHRemote::Exec(const Context& ctx, const std::vector<std::string>& args) {
  brelt::Result<std::string> line = execLine(args);
  if (!line.has_value()) return {.Output = {}, .Err = Fail(line.error())};
  platform::ProcessSpec spec = sshtools::SSHSpec(options(), cfg_.Port, cfg_.User, cfg_.Host, *line);
  spec.combineOutput = true;
  brelt::Result<platform::ProcessResult> r = platform::Run(ctx, spec);
  if (!r.has_value()) return {.Output = {}, .Err = Fail(r.error())};
  if (r->exitCode != 0) return {.Output = std::move(r->out), .Err = Fail(sshtools::FailureOf(*r))};
  return {.Output = std::move(r->out), .Err = Ok()};
}

brelt::Result<bool> SSHRemote::Exists(const Context& ctx, std::string_view path) {
  platform::ProcessSpec spec = sshtools::SSHSpec(options(), cfg_.Port, cfg_.User, cfg_.Host, existsLine(path));
  brelt::Result<platform::ProcessResult> r = platform::Run(ctx, spec);
  if (!r.has_value()) return FailWrap("device/ssh", r.error());
  if (r->exitCode == 0) return true;
  if (r->exitCode == 1) return false;
  return FailWrap("device/ssh", sshtools::FailureOf(*r));
}

brelt::Result<std::string> SSHRemote::Read(const Context& ctx, std::string_view path) {
  platform::ProcessSpec spec = sshtools::SSHSpec(options(), cfg_.Port, cfg_.User, cfg_.Host, readLine(path));
  brelt::Result<platform::ProcessResult> r = platform::Run(ctx, spec);
  if (!r.has_value()) return FailWrap("device/ssh", r.error());
  if (r->exitCode != 0) return FailWrap("device/ssh", sshtools::FailureOf(*r));
  return std::move(r->out);
}

Status SSHRemote::Write(const Context& ctx, std::string_view path, std::string_view data) {
  BRELT_ASSIGN_OR_RETURN_WRAP(localStage stage, localStage::Create(), "device/ssh");
  BRELT_TRY_WRAP(writePrivate(stage.file(), data), "device/ssh");
  BRELT_ASSIGN_OR_RETURN_WRAP(std::vector<uint8_t> id, crypto::RandomBytes(6), "device/ssh");
  std::string suffix = crypto::HexEncode(id);
  std::string tmp = "/tmp/.brelt-dev-" + suffix;

  platform::ProcessSpec scp = sshtools::SCPSpec(options(), cfg_.Port, {platform::PathToUtf8(stage.file())},
                                                cfg_.User, cfg_.Host, tmp);
  brelt::Result<platform::ProcessResult> sent = platform::Run(ctx, scp);
  if (!sent.has_value() || sent->exitCode != 0) {
    return Fail(Error::withCause(fmt::format("device/ssh: scp: {}", failureText(sent)),
                                 sent.has_value() ? sshtools::FailureOf(*sent) : sent.error()));
  }

  platform::ProcessSpec ssh =
      sshtools::SSHSpec(options(), cfg_.Port, cfg_.User, cfg_.Host, installLine(tmp, path, suffix));
  ssh.combineOutput = true;
  brelt::Result<platform::ProcessResult> moved = platform::Run(ctx, ssh);
  if (!moved.has_value()) return FailWrap("device/ssh: запись файла", moved.error());
  if (moved->exitCode != 0) {
    std::string_view out = strings::TrimSpace(moved->out);
    std::string why = out.empty() ? sshtools::ExitText(moved->exitCode) : std::string(out);
    return Failf("device/ssh: запись файла: {}", why);
  }
  return Ok();
}

brelt::Result<std::shared_ptr<SSHRemote>> NewSSHRemote(std::string host, std::string user, std::string keyPath,
                                                       int port, std::string knownHostsPath, int connectTimeout) {
  if (host.empty() || user.empty()) return Fail("device/ssh: не заданы сервер и пользователь");
  if (port < 1 || port > 65535) return Fail("device/ssh: порт вне 1..65535");
  if (keyPath.empty()) return Fail("device/ssh: нет SSH-ключа (только по ключу)");
  if (host.starts_with('-') || user.starts_with('-')) {
    return Fail("device/ssh: адрес/пользователь не могут начинаться с «-»");
  }
  BRELT_TRY_WRAP(sshtools::CheckDestination(user, host), "device/ssh");
  return std::make_shared<SSHRemote>(SSHConfig{.Host = std::move(host),
                                               .User = std::move(user),
                                               .KeyPath = std::move(keyPath),
                                               .Port = port,
                                               .KnownHostsPath = std::move(knownHostsPath),
                                               .ConnectTimeout = connectTimeout});
}

}  // namespace brelt::device
