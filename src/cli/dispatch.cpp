/*
 * Turns one command line into a call and an exit code. Main compares the name and, for the
 * commands with a fixed shape, the number of arguments; the first matching branch runs and its
 * Status goes through finish, which flushes standard output and yields 0 or 1. Whatever matches no
 * branch ends in usage with 2. Commands that act on the desktop build their seam through desktop()
 * first, so a failure there is reported like a failure of the command itself.
 */
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/output.h"
#include "brelt/build_config.h"
#include "cli/commands.h"
#include "command/commands.h"
#include "heal/commands.h"
#include "onboard/run.h"
#include "oslayer/windows_os.h"
#include "platform/paths.h"
#include "schema/client.h"
#include "service/launch.h"
#include "service/run_serve.h"
#include "update/commands.h"

namespace brelt::cli {
namespace {

// Kept by hand beside kHelp and the branches in Main: a new sub-command has to be added in all
// three places, since nothing ties them together.
constexpr std::string_view kUsage =
    "использование: brelt version | brelt platform | brelt check-config <client.json> | brelt serve [client.json] | "
    "brelt window [--print] | brelt heal [client.json] | brelt install-watchdog | brelt uninstall-watchdog | "
    "brelt unprotect | brelt keygen [--priv-out f] [--pub-out f] | brelt sign --key <privkey> --op <op> [--arg "
    "k=v]... [--ttl 5m] | brelt sign-update --key <privkey> --version x.y.z --stage canary|fleet --binary <файл> "
    "[--platform os/arch] [--url ...] [--allow-downgrade] | brelt apply-update --manifest <файл> --binary <файл> "
    "[--role canary|fleet] [--target <путь>] | brelt rollback-update [--target <путь>] | brelt onboard --client "
    "<client.json> --brelt-binary <файл> --web-root <каталог> [--box-root ...] [--ssh-host ...]";

// finish adds the space between prefix and message.
constexpr std::string_view kFailPrefix = "ОШИБКА:";

// `brelt help`: every sub-command on a line of its own with what it is for.
struct HelpLine {
  std::string_view command;
  std::string_view what;
};
constexpr HelpLine kHelp[] = {
    {"version", "версия программы"},
    {"platform", "для какой системы собрана программа"},
    {"check-config <client.json>", "проверить профиль клиента"},
    {"serve [client.json]", "запустить службу брельта со сторожем защиты"},
    {"window [--print]", "открыть окно брельта в браузере (--print: только напечатать адрес)"},
    {"heal [client.json]", "один проход сторожа: вернуть замок, туннель и режим маршрутизации"},
    {"install-watchdog", "поставить сторожа в автозапуск (нужны права администратора)"},
    {"uninstall-watchdog", "убрать сторожа из автозапуска"},
    {"unprotect", "снять замок безопасности (только с правами администратора)"},
    {"keygen [--priv-out f] [--pub-out f]", "оператору: создать пару ключей ed25519"},
    {"sign --key <privkey> --op <op> ...", "оператору: подписать команду"},
    {"sign-update --key <privkey> ...", "оператору: подписать обновление"},
    {"apply-update --manifest <файл> --binary <файл>", "установить подписанное обновление"},
    {"rollback-update [--target <путь>]", "вернуть версию, заменённую последним обновлением"},
    {"onboard --client <client.json> ...", "оператору: собрать установочный набор для нового клиента"},
    {"help", "эта справка"},
};

// Characters, not bytes: the column of descriptions lines up in a terminal.
size_t columns(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "файл" takes eight bytes
  // but counts as four.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

Status printHelp() {
  std::cout << "brelt — пульт личной защиты VPN. Команды:\n";
  size_t width = 0;
  // The widest command sets the column, so the subtraction below cannot wrap below zero. With the
  // widest at 46 characters, "version" (7) is followed by 46 - 7 + 2 = 41 spaces.
  for (const auto& l : kHelp) width = std::max(width, columns(l.command));
  for (const auto& l : kHelp) {
    std::cout << "  brelt " << l.command << std::string(width - columns(l.command) + 2, ' ') << l.what << '\n';
  }
  return Ok();
}

// Goes to standard error and returns 2 without passing through finish, so a caller can tell a
// command line that was not recognised from a command that ran and failed.
int usage() {
  std::cerr << kUsage << '\n';
  return 2;
}

// Prints a failed sub-command's error with its prefix; 0 or 1. Output that
// did not reach standard output fails a sub-command that otherwise succeeded.
int finish(Status st, std::string_view prefix = kFailPrefix) {
  // Flushed before the result is judged, because buffered output may fail only now. The command's
  // own error takes precedence; a flush error counts only when the command succeeded.
  Status flushed = FlushOutput(std::cout);
  if (st.has_value()) st = std::move(flushed);
  if (st.has_value()) return 0;
  std::cerr << prefix << ' ' << st.error().message() << '\n';
  return 1;
}

Status printVersion() {
  std::cout << build::kVersion << '\n';
  return Ok();
}

Status printPlatform() {
  // Asks a seam built without settings, so this command does not go through desktop() and needs no
  // settings file.
  std::cout << oslayer::NewWindowsOS()->Platform() << '\n';
  return Ok();
}

Status checkConfig(const std::string& path) {
  // A profile that does not load returns here with its error, so "ok" is printed only for one that
  // did.
  BRELT_ASSIGN_OR_RETURN(schema::Client c, schema::Load(platform::Utf8ToPath(path)));
  std::cout << "ok: клиент " << c.ClientID << ", бренд " << c.Brand.Name << '\n';
  return Ok();
}

// The desktop seam with the settings `brelt serve` would use.
Result<std::shared_ptr<oslayer::WindowsOS>> desktop(std::string_view profilePath = {}) {
  // The profile path chooses the settings file and is also passed on to DesktopSettings. Commands
  // that take no profile, such as install-watchdog and unprotect, leave it empty.
  const service::Settings settings = service::LoadSettings(service::SettingsFileFor(platform::Utf8ToPath(profilePath)));
  return oslayer::NewWindowsOS(service::DesktopSettings(settings, profilePath));
}

Status installWatchdog() {
  BRELT_ASSIGN_OR_RETURN(auto os, desktop());
  // A failure returns at once, so the confirmation below appears only after Install has succeeded.
  BRELT_TRY(os->Install(Context::Background()));
  std::cout << "сторож установлен (переживёт перезагрузку)\n";
  return Ok();
}

Status uninstallWatchdog() {
  BRELT_ASSIGN_OR_RETURN(auto os, desktop());
  BRELT_TRY(os->Uninstall(Context::Background()));
  std::cout << "сторож снят\n";
  return Ok();
}

}  // namespace

int Main(std::span<const std::string> args) {
  // Must come first: args[0] needs an element, and size() - 1 would wrap around on an empty span.
  if (args.empty()) return usage();
  const std::string& name = args[0];
  // Arguments after the name. The branches test it along with the name, so "version x" matches
  // none of them and falls through to usage.
  const size_t more = args.size() - 1;

  if (more == 0 && (name == "help" || name == "--help" || name == "-h")) return finish(printHelp());
  if (more == 0 && name == "version") return finish(printVersion());
  if (more == 0 && name == "platform") return finish(printPlatform());
  if (more == 1 && name == "check-config") return finish(checkConfig(args[1]));
  if (more <= 1 && name == "serve") return finish(service::RunServe(more == 1 ? std::string_view(args[1]) : std::string_view()));
  // Any other single argument than --print is ignored: the window opens.
  if (more <= 1 && name == "window") return finish(service::RunWindow(more == 1 && args[1] == "--print", std::cout));
  if (more <= 1 && name == "heal") {
    // A view into args, valid because the caller's strings outlive this call; empty when no
    // profile was given.
    std::string_view profile = more == 1 ? std::string_view(args[1]) : std::string_view();
    auto os = desktop(profile);
    // Checked before the double dereference below, which opens first the Result and then the
    // shared pointer. The local os keeps the seam alive while RunHeal uses it by reference.
    if (!os.has_value()) return finish(Fail(os.error()));
    return finish(heal::RunHeal(profile, **os, std::cout, log::Logger()));
  }
  // The special prefix also covers an error from desktop(), since installWatchdog returns that the
  // same way.
  if (more == 0 && name == "install-watchdog") return finish(installWatchdog(), "ОШИБКА установки сторожа:");
  if (more == 0 && name == "uninstall-watchdog") return finish(uninstallWatchdog(), "ОШИБКА снятия сторожа:");
  if (more == 0 && name == "unprotect") {
    auto os = desktop();
    if (!os.has_value()) return finish(Fail(os.error()));
    return finish(heal::RunUnprotect(**os, std::cout));
  }
  // From here on the argument count is not checked: each command receives everything after its
  // name, possibly nothing, and reads its own flags. An error it returns over a wrong flag
  // therefore exits with 1, not 2.
  if (name == "keygen") return finish(command::RunKeygen(args.subspan(1), std::cout, std::cerr));
  if (name == "sign") return finish(command::RunSign(args.subspan(1), std::cout, std::cerr));
  if (name == "onboard") return finish(onboard::RunOnboard(args.subspan(1), std::cout, std::cerr));
  if (name == "sign-update") return finish(update::RunSignUpdate(args.subspan(1), std::cout, std::cerr));
  if (name == "apply-update") return finish(update::RunApplyUpdate(args.subspan(1), std::cout, std::cerr));
  if (name == "rollback-update") return finish(update::RunRollbackUpdate(args.subspan(1), std::cout, std::cerr));
  // Reached by an unknown name and also by a known one with the wrong number of arguments, such as
  // "check-config" without a file.
  return usage();
}

}  // namespace brelt::cli
