// The lock, the self-test, the watchdog's boot task and the administrator
// test of the Windows seam.
#include "oslayer/windows_os.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "oslayer/tools.h"
#include "parse/protect_status.h"
#include "platform/paths.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace brelt::oslayer {
namespace {

using internal::ExitRun;
using internal::runExit;
using internal::runScript;
using internal::trimmed;

constexpr std::string_view kTaskName = "Corvanta-brelt-watchdog";

// The four rows of a status report (parse::ParseProtectStatus) for a status
// run that printed only a detail line: its exit code says whether the lock
// is in place, and nothing more is known, so every row says the same.
constexpr std::string_view kRowsOn =
    "флаг: включена\npf: работает\nправила: загружены\nглавный набор pf: якорь com.apple/* на месте\n";
constexpr std::string_view kRowsOff =
    "флаг: выключена\npf: ВЫКЛЮЧЕН\nправила: НЕ загружены\nглавный набор pf: якоря com.apple/* НЕТ, наши правила не "
    "действуют\n";

// The script exists, or the set-up is not installed: `what` is the part the
// user misses ("защита", "самопроверка").
Status requireScript(const std::filesystem::path& script, std::string_view what) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(script, ec)) return Ok();
  return Fail(Error::withCause(fmt::format("{} не найден ({}): {} не установлена",
                                           platform::PathToUtf8(script.filename()), platform::PathToUtf8(script), what),
                               ErrNotInstalled));
}

// "on" or "off" through the lock script; any exit but 0 is a failure.
Status runLockVerb(const Context& ctx, std::string_view verb) {
  std::filesystem::path script = winProtectPath();
  BRELT_TRY(requireScript(script, "защита"));
  auto run = runScript(ctx, script, verb);
  if (!run.has_value()) return FailWrap(fmt::format("protect.ps1 {}", verb), run.error());
  if (run->exitCode != 0) {
    return Failf("protect.ps1 {} вернул код {}: {}", verb, run->exitCode, trimmed(run->output));
  }
  return Ok();
}

Result<ExitRun> lockStatusRun(const Context& ctx) {
  std::filesystem::path script = winProtectPath();
  BRELT_TRY(requireScript(script, "защита"));
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, runScript(ctx, script, "status"), "protect.ps1 status");
  return run;
}

// schtasks' words are in the system's language; whether the task exists is
// its exit code.
Result<bool> taskExists(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN(ExitRun run, runExit(ctx, "schtasks", {"/Query", "/TN", std::string(kTaskName)}));
  return run.exitCode == 0;
}

#ifdef _WIN32
// Only an administrator may open the first physical disk for reading.
bool elevated() {
  HANDLE h = CreateFileW(L"\\\\.\\PHYSICALDRIVE0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}
#else
// The host build has no Windows rights to ask about. With the stand-in tools
// in use (their state folder named) the stand-in state's "elevated" file
// plays the administrator test, so demos and tests can take either answer;
// otherwise root counts as an administrator.
bool elevated() {
  std::string state = platform::GetEnv("BRELT_FAKE_STATE");
  if (!state.empty()) {
    std::error_code ec;
    return std::filesystem::exists(platform::Utf8ToPath(state) / "elevated", ec);
  }
  return geteuid() == 0;
}
#endif

}  // namespace

std::filesystem::path winProtectPath() {
  std::string base = platform::GetEnv("ProgramFiles");
  if (base.empty()) base = "C:\\Program Files";
  return platform::Utf8ToPath(base) / "Corvanta" / "protect.ps1";
}

std::filesystem::path winSelfTestPath() { return winProtectPath().parent_path() / "selftest.ps1"; }

Result<LockState> WindowsOS::LockStatus(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN(ExitRun run, lockStatusRun(ctx));
  return LockState{.Enabled = run.exitCode == 0, .Detail = trimmed(run.output)};
}

// A lock script that prints the four report rows is taken at its word; for
// one that prints only a detail line the rows come from its exit code, so
// the home page tells whether the lock is on either way.
Result<std::string> WindowsOS::ProtectStatus(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN(ExitRun run, lockStatusRun(ctx));
  if (parse::ParseProtectStatus(run.output).has_value()) return std::move(run.output);
  return std::string(run.exitCode == 0 ? kRowsOn : kRowsOff);
}

// The gap goes first and whatever the script does: a lock applied again is
// the full lock, never the lock with a gap left in it.
Status WindowsOS::ApplyLock(const Context& ctx) {
  ::brelt::Status closed = CloseGap(ctx);
  BRELT_TRY(runLockVerb(ctx, "on"));
  return closed;
}

Status WindowsOS::RemoveLock(const Context& ctx) { return runLockVerb(ctx, "off"); }

Result<SelfTestRun> WindowsOS::SelfTest(const Context& ctx) {
  std::filesystem::path script = winSelfTestPath();
  BRELT_TRY(requireScript(script, "самопроверка"));
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, runScript(ctx, script, ""), "selftest.ps1");
  return SelfTestRun{.Output = std::move(run.output), .ExitCode = run.exitCode};
}

Status WindowsOS::Install(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN_WRAP(std::filesystem::path exe, platform::ExecutablePath(), "путь к бинарнику брельта");
  std::string command = fmt::format("\"{}\" serve", platform::PathToUtf8(exe));
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run,
                              runExit(ctx, "schtasks",
                                      {"/Create", "/TN", std::string(kTaskName), "/SC", "ONSTART", "/RL", "HIGHEST",
                                       "/RU", "SYSTEM", "/TR", command, "/F"}),
                              "schtasks /Create");
  if (run.exitCode != 0) return Failf("schtasks /Create вернул код {}: {}", run.exitCode, trimmed(run.output));
  return Ok();
}

// A task that is not there is uninstalled already. schtasks says so in the
// system's language, so a failed delete is judged by asking again: a task
// that /Query no longer finds is gone.
Status WindowsOS::Uninstall(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, runExit(ctx, "schtasks", {"/Delete", "/TN", std::string(kTaskName), "/F"}),
                              "schtasks /Delete");
  if (run.exitCode == 0) return Ok();
  BRELT_ASSIGN_OR_RETURN_WRAP(bool exists, taskExists(ctx), "schtasks /Query");
  if (!exists) return Ok();
  return Failf("schtasks /Delete вернул код {}: {}", run.exitCode, trimmed(run.output));
}

Result<bool> WindowsOS::Installed(const Context& ctx) { return taskExists(ctx); }

Result<bool> WindowsOS::IsElevated(const Context&) { return elevated(); }

std::shared_ptr<WindowsOS> NewWindowsOS(WindowsOSConfig config) {
  return std::make_shared<WindowsOS>(std::move(config));
}

std::shared_ptr<OS> NewWindowsOS() { return std::make_shared<WindowsOS>(); }

}  // namespace brelt::oslayer
