#include "oslayer/windows_os.h"

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/paths.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace brelt::oslayer {
namespace {

constexpr std::string_view kTaskName = "Corvanta-brelt-watchdog";

struct ExitRun {
  std::string output;  // standard output and error together
  int exitCode = 0;
};

// A non-zero exit is an answer, not an error; only a failed start or wait
// (a cancelled context included) is.
Result<ExitRun> runExit(const Context& ctx, std::string program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.combineOutput = true;
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult r, platform::Run(ctx, spec));
  return ExitRun{std::move(r.out), r.exitCode};
}

Result<ExitRun> powershell(const Context& ctx, std::vector<std::string> args) {
  std::vector<std::string> full = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return runExit(ctx, "powershell", std::move(full));
}

std::string trimmed(std::string_view s) { return std::string(strings::TrimUnicodeSpace(s)); }

// "on" or "off" through the lock script; any exit but 0 is a failure.
Status runLockVerb(const Context& ctx, std::string_view verb) {
  std::string script = platform::PathToUtf8(winProtectPath());
  auto run = powershell(ctx, {script, std::string(verb)});
  if (!run.has_value()) return FailWrap(fmt::format("protect.ps1 {}", verb), run.error());
  if (run->exitCode != 0) {
    return Failf("protect.ps1 {} вернул код {}: {}", verb, run->exitCode, trimmed(run->output));
  }
  return Ok();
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

Result<LockState> WindowsOS::LockStatus(const Context& ctx) {
  std::filesystem::path script = winProtectPath();
  std::error_code ec;
  if (!std::filesystem::exists(script, ec)) {
    return Failf("protect.ps1 не найден ({}): защита не установлена", platform::PathToUtf8(script));
  }
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, powershell(ctx, {platform::PathToUtf8(script), "status"}),
                              "protect.ps1 status");
  return LockState{.Enabled = run.exitCode == 0, .Detail = trimmed(run.output)};
}

Status WindowsOS::ApplyLock(const Context& ctx) { return runLockVerb(ctx, "on"); }

Status WindowsOS::RemoveLock(const Context& ctx) { return runLockVerb(ctx, "off"); }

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

Status WindowsOS::Uninstall(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, runExit(ctx, "schtasks", {"/Delete", "/TN", std::string(kTaskName), "/F"}),
                              "schtasks /Delete");
  // A task that does not exist is already uninstalled.
  if (run.exitCode == 0 || run.output.find("ERROR: The system cannot find") != std::string::npos) return Ok();
  return Failf("schtasks /Delete вернул код {}: {}", run.exitCode, trimmed(run.output));
}

Result<bool> WindowsOS::Installed(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN(ExitRun run, runExit(ctx, "schtasks", {"/Query", "/TN", std::string(kTaskName)}));
  return run.exitCode == 0;
}

Result<HappState> WindowsOS::Status(const Context& ctx) {
  BRELT_ASSIGN_OR_RETURN_WRAP(ExitRun run, runExit(ctx, "tasklist", {"/FI", "IMAGENAME eq Happ.exe", "/NH"}),
                              "tasklist");
  // A running Happ process is taken for a connected tunnel.
  bool running = run.output.find("Happ.exe") != std::string::npos;
  return HappState{.Running = running, .Connected = running, .Subscribed = false, .Routing = ""};
}

Result<bool> WindowsOS::IsElevated(const Context&) { return elevated(); }

std::shared_ptr<OS> NewWindowsOS() { return std::make_shared<WindowsOS>(); }

}  // namespace brelt::oslayer
