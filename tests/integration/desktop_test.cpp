// Sub-commands that work on the desktop through the Windows seam, run
// against the stand-in Windows tools.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "platform/paths.h"

namespace brelt::testing {
namespace {

std::string tabs(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '\t';
    out += p;
  }
  return out;
}

TEST(WatchdogCommandTest, InstallRegistersTheBootTaskWithTheQuotedExecutable) {
  FakeDesktop desk;
  Outcome o = RunBrelt({"install-watchdog"}, desk.env());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "сторож установлен (переживёт перезагрузку)\n");
  std::string exe = platform::PathToUtf8(BreltPath());
  ASSERT_EQ(desk.calls().size(), 1u);
  // The executable's own path as the system reports it; compare the file name
  // part and the exact argument shape.
  std::string call = desk.calls()[0];
  std::string prefix = tabs({"schtasks", "/Create", "/TN", "Corvanta-brelt-watchdog", "/SC", "ONSTART", "/RL",
                             "HIGHEST", "/RU", "SYSTEM", "/TR", "\""});
  EXPECT_EQ(call.rfind(prefix, 0), 0u) << call;
  EXPECT_TRUE(call.ends_with("\" serve\t/F")) << call;
  EXPECT_NE(call.find(BreltPath().filename().string() + "\" serve"), std::string::npos) << call;
}

TEST(WatchdogCommandTest, FailingSchtasksGivesTheInstallPrefix) {
  FakeDesktop desk;
  desk.force("schtasks", "create", 5, "ERROR: Access is denied.\n");
  Outcome o = RunBrelt({"install-watchdog"}, desk.env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "ОШИБКА установки сторожа: schtasks /Create вернул код 5: ERROR: Access is denied.\n");
}

// A task that is not there is uninstalled already, whatever language
// schtasks speaks: /Query's exit code says so. A Russian Windows used to fail
// every uninstall after the first.
TEST(WatchdogCommandTest, UninstallOfAMissingTaskSucceedsInAnyLanguage) {
  for (const char* words : {"ERROR: The system cannot find the file specified.\n",
                            "ОШИБКА: Не удается найти указанный файл.\n"}) {
    FakeDesktop desk;
    desk.force("schtasks", "delete", 1, words);
    Outcome o = RunBrelt({"uninstall-watchdog"}, desk.env());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "сторож снят\n");
    EXPECT_EQ(desk.calls(), (std::vector<std::string>{tabs({"schtasks", "/Delete", "/TN", "Corvanta-brelt-watchdog", "/F"}),
                                                      tabs({"schtasks", "/Query", "/TN", "Corvanta-brelt-watchdog"})}));
  }
}

TEST(WatchdogCommandTest, UninstallFailureGivesItsPrefix) {
  FakeDesktop desk;
  WriteText(desk.state() / "task", "\"brelt.exe\" serve");
  desk.force("schtasks", "delete", 1, "ERROR: Access is denied.\n");
  Outcome o = RunBrelt({"uninstall-watchdog"}, desk.env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ОШИБКА снятия сторожа: schtasks /Delete вернул код 1: ERROR: Access is denied.\n");
}

TEST(HealCommandTest, PutsTheLockBackAndReportsEachStep) {
  FakeDesktop desk;
  desk.setLock(false);
  Outcome o = RunBrelt({"heal"}, desk.env());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "  lock: исправлено\n  tunnel: в порядке\n");
  EXPECT_TRUE(desk.lockOn());
  EXPECT_NE(o.err.find("сторож: замок пропал — вернул"), std::string::npos) << o.err;
}

constexpr std::string_view kHappLink = "happ://routing/onadd/eyJOYW1lIjoiQ29ydmFudGEifQ==";

// Happ does not tell its routing mode: the profile's mode ("split": the
// routing profile of the subscription's own link) is sent to it. Without the
// subscription there is nothing to send, and the command says so.
TEST(HealCommandTest, ProfilesRoutingModeIsSentToHapp) {
  FakeDesktop desk;
  TempDir dir;
  WriteText(dir.path() / "client.json", ExampleProfileText());
  std::string profile = platform::PathToUtf8(dir.path() / "client.json");
  Outcome missing = RunBrelt({"heal", profile}, desk.env());
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "  lock: в порядке\n  tunnel: в порядке\n  routing: ОШИБКА: маршрутизация: подписка: копии " +
                             platform::PathToUtf8(dir.path() / "subscription.txt") + " нет\n");

  WriteText(dir.path() / "subscription.txt", std::string(kHappLink) + "\nvless://11111111-2222-3333-4444-555555555555@203.0.113.7:443#x\n");
  Outcome o = RunBrelt({"heal", profile}, desk.env());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "  lock: в порядке\n  tunnel: в порядке\n  routing: исправлено (режим «split» отправлен в Happ)\n");
  EXPECT_EQ(ReadText(desk.state() / "links"), std::string(kHappLink) + "\n");
  EXPECT_EQ(ReadText(desk.state() / "happ-routing"), "split");
}

// The stand-in Happ started by brelt runs on after brelt has ended.
bool happStarted(const FakeDesktop& desk) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(desk.state() / "happ")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A closed Happ is a tunnel that is down: `brelt heal` starts Happ and says
// so. It used to call that a gated step and exit 0 with nothing done.
TEST(HealCommandTest, ClosedHappIsStartedAndSaidSo) {
  FakeDesktop desk;
  desk.setHapp(false);
  Outcome o = RunBrelt({"heal"}, desk.env());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "  lock: в порядке\n  tunnel: исправлено (Happ был закрыт — запущен)\n");
  EXPECT_NE(o.err.find("сторож: Happ был закрыт — запустил"), std::string::npos) << o.err;
  EXPECT_TRUE(happStarted(desk));
}

TEST(HealCommandTest, HappThatCannotBeStartedFailsTheCommand) {
  FakeDesktop desk;
  desk.setHapp(false);
  WriteText(desk.state() / "happ-uninstalled", "");
  Outcome o = RunBrelt({"heal"}, desk.env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out,
            "  lock: в порядке\n  tunnel: ОШИБКА: Happ не установлен: программа для ссылок happ:// не зарегистрирована\n");
  EXPECT_NE(o.err.find("сторож: Happ закрыт, запустить НЕ удалось"), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with("ОШИБКА: сторож: часть шагов не удалась (см. выше)\n")) << o.err;
}

TEST(HealCommandTest, AFailedStepFailsTheCommandAfterTheReport) {
  FakeDesktop desk;
  desk.setLock(false);
  desk.force("powershell", "on", 1, "нет прав\n");
  Outcome o = RunBrelt({"heal"}, desk.env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "  lock: ОШИБКА: protect.ps1 on вернул код 1: нет прав\n  tunnel: в порядке\n");
  EXPECT_TRUE(o.err.ends_with("ОШИБКА: сторож: часть шагов не удалась (см. выше)\n")) << o.err;
}

TEST(UnprotectCommandTest, RefusedWithoutRightsAndTheLockStays) {
  FakeDesktop desk;
#ifdef _WIN32
  GTEST_SKIP() << "wine gives every process administrator rights";
#endif
  desk.setElevated(false);
  Outcome o = RunBrelt({"unprotect"}, desk.env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "ОШИБКА: снятие защиты требует прав администратора (запустите брельт от имени администратора); по локальному токену "
            "не делается\n");
  EXPECT_TRUE(desk.lockOn());
  for (const std::string& call : desk.calls()) EXPECT_EQ(call.find("\toff"), std::string::npos) << call;
}

TEST(UnprotectCommandTest, RemovesTheLockWithRights) {
  FakeDesktop desk;
  desk.setElevated(true);
  Outcome o = RunBrelt({"unprotect"}, desk.env());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "защита снята\nсторож не вернёт её до `brelt heal`, apply-lock или перезагрузки\n");
  EXPECT_FALSE(desk.lockOn());
  EXPECT_TRUE(std::filesystem::exists(desk.removalMark()));

  // `brelt heal` puts the lock back, and with it the watchdog's duty.
  Outcome healed = RunBrelt({"heal"}, desk.env());
  EXPECT_EQ(healed.code, 0) << healed.err;
  EXPECT_EQ(healed.out, "  lock: исправлено\n  tunnel: в порядке\n");
  EXPECT_TRUE(desk.lockOn());
  EXPECT_FALSE(std::filesystem::exists(desk.removalMark()));
}

}  // namespace
}  // namespace brelt::testing
