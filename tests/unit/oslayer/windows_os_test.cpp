// The Windows seam against the stand-in tools (tests/fakes): shell scripts
// put first on PATH on the host, the .exe stand-ins found through WINEPATH
// under wine. The stand-ins record every call in calls.log and answer from
// a state folder made fresh for each test.
#include "oslayer/windows_os.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "platform/paths.h"
#include "support/support.h"

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace brelt::oslayer {
namespace {

using ::brelt::testing::IsOk;

namespace fs = std::filesystem;

using ::brelt::testing::ReadFile;
using ::brelt::testing::SetEnv;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;

std::string line(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '\t';
    out += fields[i];
  }
  return out;
}

class WindowsOSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef _WIN32
    std::string fakes = platform::GetEnv("BRELT_FAKES_DIR");
    ASSERT_FALSE(fakes.empty()) << "BRELT_FAKES_DIR не задан";
    SetEnv("PATH", fakes + ":" + platform::GetEnv("PATH"));
#endif
  }

  void SetUp() override {
    state_ = root_ / "state";
    programFiles_ = root_ / "Program Files";
    fs::create_directories(state_);
    fs::create_directories(programFiles_);
    SetEnv("BRELT_FAKE_STATE", platform::PathToUtf8(state_));
    SetEnv("ProgramFiles", platform::PathToUtf8(programFiles_));
    script_ = platform::PathToUtf8(winProtectPath());
  }

  void installScript() {
    fs::create_directories(programFiles_ / "Corvanta");
    WriteFile(programFiles_ / "Corvanta" / "protect.ps1", "# lock script\n");
  }

  // Lines of calls.log, in call order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string log = ReadFile(state_ / "calls.log");
    for (std::string_view l : strings::Split(log, '\n')) {
      if (!l.empty()) out.emplace_back(l);
    }
    return out;
  }

  std::string powershellCall(const std::string& verb) {
    return line({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script_, verb});
  }

  void force(const std::string& toolVerb, const std::string& answer) { WriteFile(state_ / ("force-" + toolVerb), answer); }

  Context ctx_ = Context::Background();
  WindowsOS os_;
  TempDir root_;
  fs::path state_, programFiles_;
  std::string script_;
};

TEST_F(WindowsOSTest, ProtectPathFollowsProgramFiles) {
  EXPECT_EQ(winProtectPath(), programFiles_ / "Corvanta" / "protect.ps1");
  SetEnv("ProgramFiles", "");
  EXPECT_EQ(winProtectPath(), fs::path("C:\\Program Files") / "Corvanta" / "protect.ps1");
}

TEST_F(WindowsOSTest, LockStatusWithoutScriptRunsNothing) {
  auto r = os_.LockStatus(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "protect.ps1 не найден (" + script_ + "): защита не установлена");
  EXPECT_TRUE(calls().empty());
}

TEST_F(WindowsOSTest, LockStatusAnswersFromTheExitCode) {
  installScript();
  auto off = os_.LockStatus(ctx_);
  ASSERT_THAT(off, IsOk());
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(off->Detail, "защита: выключена");

  WriteFile(state_ / "lock", "on");
  auto on = os_.LockStatus(ctx_);
  ASSERT_THAT(on, IsOk());
  EXPECT_TRUE(on->Enabled);
  EXPECT_EQ(on->Detail, "защита: включена");

  force("powershell-status", "1\n  \n  правила не загружены\r\n\n");
  auto forced = os_.LockStatus(ctx_);
  ASSERT_THAT(forced, IsOk());
  EXPECT_FALSE(forced->Enabled);
  EXPECT_EQ(forced->Detail, "правила не загружены");

  EXPECT_EQ(calls(), std::vector<std::string>(3, powershellCall("status")));
}

TEST_F(WindowsOSTest, ApplyAndRemoveLockRunTheScript) {
  installScript();
  ASSERT_TRUE(os_.ApplyLock(ctx_).has_value());
  EXPECT_EQ(ReadFile(state_ / "lock"), "on");
  ASSERT_TRUE(os_.RemoveLock(ctx_).has_value());
  EXPECT_EQ(ReadFile(state_ / "lock"), "off");
  EXPECT_EQ(calls(), (std::vector<std::string>{powershellCall("on"), powershellCall("off")}));
}

TEST_F(WindowsOSTest, LockVerbsFailOnNonZeroExit) {
  installScript();
  force("powershell-on", "5\nнет прав на брандмауэр\n");
  force("powershell-off", "2\n");
  auto on = os_.ApplyLock(ctx_);
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error().message(), "protect.ps1 on вернул код 5: нет прав на брандмауэр");
  auto off = os_.RemoveLock(ctx_);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().message(), "protect.ps1 off вернул код 2: ");
}

TEST_F(WindowsOSTest, ApplyLockWithoutScriptStillRunsPowerShell) {
  auto r = os_.ApplyLock(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("protect.ps1 on вернул код 64: The argument '" + script_ + "'"))
      << r.error().message();
  EXPECT_EQ(calls(), std::vector<std::string>{powershellCall("on")});
}

TEST_F(WindowsOSTest, CancelledContextIsAnErrorNotAnAnswer) {
  installScript();
  CancelSource cancel;
  cancel.cancel();
  auto r = os_.LockStatus(cancel.context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("protect.ps1 status: ")) << r.error().message();
}

TEST_F(WindowsOSTest, InstallRegistersTheQuotedExecutableWithServe) {
  auto exe = platform::ExecutablePath();
  ASSERT_THAT(exe, IsOk());
  std::string command = fmt::format("\"{}\" serve", platform::PathToUtf8(*exe));

  auto before = os_.Installed(ctx_);
  ASSERT_THAT(before, IsOk());
  EXPECT_FALSE(*before);

  ASSERT_TRUE(os_.Install(ctx_).has_value());
  EXPECT_EQ(ReadFile(state_ / "task"), command);
  auto after = os_.Installed(ctx_);
  ASSERT_THAT(after, IsOk());
  EXPECT_TRUE(*after);

  EXPECT_EQ(calls(), (std::vector<std::string>{
                         line({"schtasks", "/Query", "/TN", "Corvanta-brelt-watchdog"}),
                         line({"schtasks", "/Create", "/TN", "Corvanta-brelt-watchdog", "/SC", "ONSTART", "/RL",
                               "HIGHEST", "/RU", "SYSTEM", "/TR", command, "/F"}),
                         line({"schtasks", "/Query", "/TN", "Corvanta-brelt-watchdog"}),
                     }));
}

TEST_F(WindowsOSTest, InstallFailsWithTheToolsCodeAndOutput) {
  force("schtasks-create", "1\nERROR: Access is denied.\r\n");
  auto r = os_.Install(ctx_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "schtasks /Create вернул код 1: ERROR: Access is denied.");
}

TEST_F(WindowsOSTest, UninstallRemovesTheTaskAndAcceptsAMissingOne) {
  ASSERT_TRUE(os_.Install(ctx_).has_value());
  ASSERT_TRUE(os_.Uninstall(ctx_).has_value());
  EXPECT_FALSE(fs::exists(state_ / "task"));
  auto again = os_.Uninstall(ctx_);
  EXPECT_THAT(again, IsOk());
  EXPECT_EQ(calls().back(), line({"schtasks", "/Delete", "/TN", "Corvanta-brelt-watchdog", "/F"}));

  force("schtasks-delete", "1\nERROR: Access is denied.\n");
  auto denied = os_.Uninstall(ctx_);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().message(), "schtasks /Delete вернул код 1: ERROR: Access is denied.");
}

TEST_F(WindowsOSTest, StatusSeesHappInTheListing) {
  auto none = os_.Status(ctx_);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->Running);
  EXPECT_FALSE(none->Connected);
  EXPECT_FALSE(none->Subscribed);
  EXPECT_EQ(none->Routing, "");

  WriteFile(state_ / "happ", "");
  auto running = os_.Status(ctx_);
  ASSERT_THAT(running, IsOk());
  EXPECT_TRUE(running->Running);
  EXPECT_TRUE(running->Connected);
  EXPECT_FALSE(running->Subscribed);
  EXPECT_EQ(running->Routing, "");

  // The exit code does not matter, only the listing.
  force("tasklist-list", "1\nHapp.exe 1 Console 1 1 K\n");
  auto forced = os_.Status(ctx_);
  ASSERT_THAT(forced, IsOk());
  EXPECT_TRUE(forced->Running);

  EXPECT_EQ(calls(), std::vector<std::string>(3, line({"tasklist", "/FI", "IMAGENAME eq Happ.exe", "/NH"})));
}

#ifdef _WIN32
// What the process token says, asked another way than the seam asks.
bool tokenElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

// Without administrator rights the disk does not open and the answer is
// false; wine gives every process an elevated token, so there both are true.
TEST_F(WindowsOSTest, IsElevatedAgreesWithTheProcessToken) {
  auto r = os_.IsElevated(ctx_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, tokenElevated());
}
#else
// The host build takes the stand-in state's answer, whoever runs the test.
TEST_F(WindowsOSTest, IsElevatedAnswersFalseWithoutRights) {
  auto r = os_.IsElevated(ctx_);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  WriteFile(state_ / "elevated", "");
  auto yes = os_.IsElevated(ctx_);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
}
#endif

// Every operation of the seam, called with throw-away arguments; the status
// of the call.
using Op = std::function<Status(OS&)>;
template <class R>
Status statusOf(const R& r) {
  if (r.has_value()) return Ok();
  return Fail(r.error());
}

struct NamedOp {
  const char* name;
  Op op;
};

std::vector<NamedOp> missingOnWindows() {
  Context c = Context::Background();
  return {
      {"CaptiveProbe", [c](OS& os) { return statusOf(os.CaptiveProbe(c)); }},
      {"ClientConf", [c](OS& os) { return statusOf(os.ClientConf(c)); }},
      {"DNSProbe", [c](OS& os) { return statusOf(os.DNSProbe(c)); }},
      {"ExternalIP", [c](OS& os) { return statusOf(os.ExternalIP(c)); }},
      {"ImportSubscription", [c](OS& os) { return os.ImportSubscription(c, "https://example.com/sub"); }},
      {"OpenGap", [c](OS& os) { return os.OpenGap(c, GapSpec{{"192.0.2.0/24"}, "портал"}); }},
      {"ProtectStatus", [c](OS& os) { return statusOf(os.ProtectStatus(c)); }},
      {"Reconnect", [c](OS& os) { return os.Reconnect(c); }},
      {"SelfTest", [c](OS& os) { return statusOf(os.SelfTest(c)); }},
      {"SetRouting", [c](OS& os) { return os.SetRouting(c, "split"); }},
      {"Subscription", [c](OS& os) { return statusOf(os.Subscription(c)); }},
  };
}

std::vector<NamedOp> implementedOnWindows() {
  Context c = Context::Background();
  return {
      {"ApplyLock", [c](OS& os) { return os.ApplyLock(c); }},
      {"Install", [c](OS& os) { return os.Install(c); }},
      {"Installed", [c](OS& os) { return statusOf(os.Installed(c)); }},
      {"IsElevated", [c](OS& os) { return statusOf(os.IsElevated(c)); }},
      {"LockStatus", [c](OS& os) { return statusOf(os.LockStatus(c)); }},
      {"RemoveLock", [c](OS& os) { return os.RemoveLock(c); }},
      {"Status", [c](OS& os) { return statusOf(os.Status(c)); }},
      {"Uninstall", [c](OS& os) { return os.Uninstall(c); }},
  };
}

void expectNotImplemented(OS& os, const NamedOp& op) {
  Status st = op.op(os);
  ASSERT_FALSE(st.has_value()) << op.name;
  EXPECT_TRUE(st.error().is(ErrNotImplemented)) << op.name;
  Error wrapped = Error::wrap("сторож", Error::wrap("шаг", st.error()));
  EXPECT_TRUE(wrapped.is(ErrNotImplemented)) << op.name;
  EXPECT_EQ(wrapped.message(), "сторож: шаг: не реализовано: ОС-реализация приедет в модулях M1a+") << op.name;
}

TEST_F(WindowsOSTest, ElevenOperationsAreNotImplemented) {
  auto ops = missingOnWindows();
  EXPECT_EQ(ops.size(), 11u);
  for (const NamedOp& op : ops) expectNotImplemented(os_, op);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(os_.Platform(), "windows");
  EXPECT_EQ(NewWindowsOS()->Platform(), "windows");
}

TEST(NotImplTest, EveryOperationIsNotImplementedAndPlatformIsItsName) {
  NotImpl darwin("darwin");
  for (const NamedOp& op : missingOnWindows()) expectNotImplemented(darwin, op);
  for (const NamedOp& op : implementedOnWindows()) expectNotImplemented(darwin, op);
  EXPECT_EQ(darwin.Platform(), "darwin");
}

}  // namespace
}  // namespace brelt::oslayer
