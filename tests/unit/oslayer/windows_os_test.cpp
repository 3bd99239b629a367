// The Windows seam against the stand-in tools (tests/fakes): shell scripts
// put first on PATH on the host, the .exe stand-ins found through WINEPATH
// under wine. The stand-ins record every call in calls.log and answer from
// a state folder made fresh for each test; the outside web services are a
// stand-in server on loopback.
#include "oslayer/windows_os.h"

#include <boost/asio.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "captive/probe.h"
#include "diag/dns.h"
#include "parse/protect_status.h"
#include "parse/selftest.h"
#include "parse/subscription.h"
#include "platform/paths.h"
#include "support/capture.h"
#include "support/stand_in_web.h"
#include "support/support.h"

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

namespace brelt::oslayer {
namespace {

using namespace std::chrono_literals;
using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::SetEnv;
using ::brelt::testing::StandInWeb;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;

namespace fs = std::filesystem;

// The first line is the link that SetRouting must open, unchanged, for "split"; the second is a
// server entry, which it must pass over.
constexpr std::string_view kSubscription =
    "happ://routing/onadd/eyJOYW1lIjoiQ29ydmFudGEifQ==\n"
    "vless://8f3c2a6e-5b1d-4e7a-9c0f-2d4b6a8e1f35@203.0.113.7:443?security=reality#main\n";

// Joins the fields with tabs, the form of one line in calls.log: {"pktmon", "stop"} gives
// "pktmon", a tab and "stop". An empty last field leaves a tab at the end, which makes a prefix
// that stops exactly before an argument whose value varies. A field may itself be the result of an
// earlier call.
std::string line(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '\t';
    out += fields[i];
  }
  return out;
}

// An established TCP connection on loopback, both ends held open.
class LoopbackLink {
 public:
  // Port 0 lets the system choose a free port, which port() then reads back.
  LoopbackLink()
      : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        client_(io_),
        server_(io_) {
    // Connecting before accepting does not block for good in this single thread: the acceptor
    // already listens, and the system completes the connection from its backlog.
    client_.connect(acceptor_.local_endpoint());
    acceptor_.accept(server_);
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Declared first, because the acceptor and both sockets are built on it and must be destroyed
  // before it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket client_;
  boost::asio::ip::tcp::socket server_;
};

// A loopback port nobody listens on: bound, then closed.
int closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // The number is read while the acceptor is still open; the acceptor closes as the function
  // returns, so a later connection to this port finds no listener.
  return a.local_endpoint().port();
}

class WindowsOSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifndef _WIN32
    std::string fakes = platform::GetEnv("BRELT_FAKES_DIR");
    ASSERT_FALSE(fakes.empty()) << "BRELT_FAKES_DIR не задан";
    // The folder goes in front, so the scripts are found before real tools of the same name, while
    // the rest of PATH stays usable. This runs once for the suite, so PATH does not grow with each
    // test.
    SetEnv("PATH", fakes + ":" + platform::GetEnv("PATH"));
#endif
  }

  void SetUp() override {
    state_ = root_ / "state";
    programFiles_ = root_ / "Program Files";
    fs::create_directories(state_);
    fs::create_directories(programFiles_);
    SetEnv("BRELT_FAKE_STATE", platform::PathToUtf8(state_));
    // Must come before winProtectPath() is called below, since that path is built from this
    // variable.
    SetEnv("ProgramFiles", platform::PathToUtf8(programFiles_));
    script_ = platform::PathToUtf8(winProtectPath());
    cfg_.ExternalIPURL = web_.URL("/ip");
    cfg_.CaptiveProbeURL = web_.URL("/generate_204");
    // A zero window keeps the DNS probe from waiting for traffic; the packets come from a prepared
    // file.
    cfg_.DNSProbeWindow = 0ms;
  }

  // Builds a seam from cfg_ as it stands at the call. A test that changes cfg_ afterwards calls
  // os() again to have the change seen.
  WindowsOS os() const { return WindowsOS(cfg_); }

  // Only the file's presence matters to the tests: the exit codes and output come from the state
  // folder, not from this text.
  void installScript() {
    fs::create_directories(programFiles_ / "Corvanta");
    WriteFile(programFiles_ / "Corvanta" / "protect.ps1", "# lock script\n");
  }
  // Kept apart from installScript() so that a test can have the self-test without the lock script.
  void installSelfTest() {
    fs::create_directories(programFiles_ / "Corvanta");
    WriteFile(programFiles_ / "Corvanta" / "selftest.ps1", "# self-test\n");
  }
  // One file for each name. Empty content still creates the file, which is enough for names that
  // work as switches, such as "lock-report".
  void setState(const std::string& name, std::string_view content) { WriteFile(state_ / name, content); }
  std::string state(const std::string& name) const { return ReadFile(state_ / name); }
  // Tells a missing file from an empty one, which the content alone would not show.
  bool hasState(const std::string& name) const { return fs::exists(state_ / name); }
  // Also points cfg_ at the file, so it has to run before the os() call that should read it.
  void writeConf(std::string_view text) {
    WriteFile(root_ / "vpn.conf", text);
    cfg_.ClientConfPath = platform::PathToUtf8(root_ / "vpn.conf");
  }

  // Lines of calls.log, in call order; `tool` keeps only that tool's.
  std::vector<std::string> calls(std::string_view tool = {}) {
    // The lines are copied into strings of their own, because the pieces being looped over may
    // point into the local log text.
    std::vector<std::string> out;
    std::string log = ReadFile(state_ / "calls.log");
    for (std::string_view l : strings::Split(log, '\n')) {
      // The log's last newline leaves an empty piece, which is dropped here. The tab after the
      // tool's name makes the match a whole first field, so a tool whose name merely begins the
      // same way is not taken.
      if (!l.empty() && (tool.empty() || l.starts_with(std::string(tool) + "\t"))) out.emplace_back(l);
    }
    return out;
  }

  std::string powershellCall(const std::string& verb) { return line({"powershell", script_, verb}); }
  // What closing the gap runs when there is nothing to close: one lookup for each of the two rule
  // names, and no delete after either.
  std::vector<std::string> closeGapCalls() {
    return {line({"netsh", "advfirewall", "firewall", "show", "rule", "name=Corvanta-brelt-probe"}),
            line({"netsh", "advfirewall", "firewall", "show", "rule", "name=Corvanta-brelt-gap"})};
  }

  void force(const std::string& toolVerb, const std::string& answer) { WriteFile(state_ / ("force-" + toolVerb), answer); }

  // The stand-in Happ is started by Launch and runs on its own: wait for it.
  bool waitForHapp(std::string_view notPid = {}) {
    // A steady clock, so that a change of the system time cannot shorten or stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // After a restart the old process number may still be in the file, so the caller passes it
      // as notPid and waits for another. With the default empty notPid, a file that exists but has
      // no number in it yet does not count as started.
      if (hasState("happ") && state("happ") != notPid) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Context ctx_ = Context::Background();
  StandInWeb web_;
  TempDir root_;
  // Tests edit this freely; nothing takes effect in the seam until os() is called.
  WindowsOSConfig cfg_;
  fs::path state_, programFiles_;
  std::string script_;
};

TEST_F(WindowsOSTest, ScriptPathsFollowProgramFiles) {
  EXPECT_EQ(winProtectPath(), programFiles_ / "Corvanta" / "protect.ps1");
  EXPECT_EQ(winSelfTestPath(), programFiles_ / "Corvanta" / "selftest.ps1");
  // An empty variable must fall back to the usual folder rather than give a path relative to
  // nothing. The next test's SetUp sets the variable again.
  SetEnv("ProgramFiles", "");
  EXPECT_EQ(winProtectPath(), fs::path("C:\\Program Files") / "Corvanta" / "protect.ps1");
}

// Without the lock script every lock operation says the protection is not
// installed and runs no PowerShell; before, "on" and "off" ran PowerShell
// anyway and took an exit code 0 for a lock in place.
TEST_F(WindowsOSTest, LockOperationsWithoutScriptRunNothing) {
  // Both verbs would succeed if PowerShell were run, so the failures expected below can only come
  // from the missing script.
  force("powershell-on", "0\n");
  force("powershell-off", "0\n");
  std::string missing = "protect.ps1 не найден (" + script_ + "): защита не установлена";
  WindowsOS seam = os();
  EXPECT_THAT(seam.LockStatus(ctx_), FailsWithMessage(missing));
  EXPECT_THAT(seam.ProtectStatus(ctx_), FailsWithMessage(missing));
  EXPECT_THAT(seam.ApplyLock(ctx_), FailsWithMessage(missing));
  EXPECT_THAT(seam.RemoveLock(ctx_), FailsWithMessage(missing));
  // The same failure is also recognisable by kind, so a caller need not compare message text.
  EXPECT_THAT(seam.ApplyLock(ctx_), FailsWith(ErrNotInstalled));
  EXPECT_TRUE(calls("powershell").empty());
}

TEST_F(WindowsOSTest, LockStatusAnswersFromTheExitCode) {
  installScript();
  WindowsOS seam = os();
  auto off = seam.LockStatus(ctx_);
  ASSERT_THAT(off, IsOk());
  EXPECT_FALSE(off->Enabled);
  EXPECT_EQ(off->Detail, "защита: выключена");

  setState("lock", "on");
  auto on = seam.LockStatus(ctx_);
  ASSERT_THAT(on, IsOk());
  EXPECT_TRUE(on->Enabled);
  EXPECT_EQ(on->Detail, "защита: включена");

  // The detail is the first line that is not blank, trimmed. Here the line of two spaces is
  // skipped, and the indent and the carriage return are cut from the next one. Code 1 means the
  // lock is off, and is an answer, not a failure.
  force("powershell-status", "1\n  \n  правила не загружены\r\n\n");
  auto forced = seam.LockStatus(ctx_);
  ASSERT_THAT(forced, IsOk());
  EXPECT_FALSE(forced->Enabled);
  EXPECT_EQ(forced->Detail, "правила не загружены");

  // Three questions give exactly three runs, and no other tool is called along the way.
  EXPECT_EQ(calls(), std::vector<std::string>(3, powershellCall("status")));
}

// The home page reads the four rows; a script that prints only its detail
// line still tells whether the lock is on, by its exit code.
TEST_F(WindowsOSTest, ProtectStatusIsTheReportOrRowsFromTheExitCode) {
  installScript();
  struct Case {
    const char* name;
    const char* lock;
    bool report;
    bool protectedWant;
    bool lockWant;
  };
  // The cases without a report come first on purpose: once "lock-report" is written, nothing in
  // the loop removes it.
  for (const Case& c : {Case{"detail only, on", "on", false, true, true},
                        Case{"detail only, off", "off", false, false, false},
                        Case{"report, on", "on", true, true, true},
                        Case{"report, off", "off", true, false, false}}) {
    setState("lock", c.lock);
    if (c.report) setState("lock-report", "");
    auto text = os().ProtectStatus(ctx_);
    ASSERT_THAT(text, IsOk()) << c.name;
    if (c.report) {
      // The script's own report, as it printed it.
      EXPECT_NE(text->find(std::string("защита: ") + (c.lock == std::string("on") ? "включена" : "выключена")),
                std::string::npos)
          << c.name;
    }
    // Both forms must go through the same parser, so rows made up from the exit code have to match
    // the script's own report in shape.
    auto parsed = parse::ParseProtectStatus(*text);
    ASSERT_THAT(parsed, IsOk()) << c.name << ": " << *text;
    EXPECT_EQ(parsed->Protected(), c.protectedWant) << c.name;
    EXPECT_EQ(parsed->Lock(), c.lockWant) << c.name;
  }
}

TEST_F(WindowsOSTest, ApplyClosesTheGapAndRemoveLeavesIt) {
  installScript();
  WindowsOS seam = os();
  ASSERT_THAT(seam.ApplyLock(ctx_), IsOk());
  EXPECT_EQ(ReadFile(state_ / "lock"), "on");
  ASSERT_THAT(seam.RemoveLock(ctx_), IsOk());
  EXPECT_EQ(ReadFile(state_ / "lock"), "off");
  // Applying first looks for leftover gap rules and then turns the lock on. Removing adds only its
  // own PowerShell call, so the two lookups appear once, not twice.
  std::vector<std::string> want = closeGapCalls();
  want.push_back(powershellCall("on"));
  want.push_back(powershellCall("off"));
  EXPECT_EQ(calls(), want);
}

TEST_F(WindowsOSTest, LockVerbsFailOnNonZeroExit) {
  installScript();
  // Here a non-zero code is a failure, unlike for "status". The printed text ends the message;
  // with nothing printed, as for "off", the message ends after the colon and space.
  force("powershell-on", "5\nнет прав на брандмауэр\n");
  force("powershell-off", "2\n");
  WindowsOS seam = os();
  EXPECT_THAT(seam.ApplyLock(ctx_), FailsWithMessage("protect.ps1 on вернул код 5: нет прав на брандмауэр"));
  EXPECT_THAT(seam.RemoveLock(ctx_), FailsWithMessage("protect.ps1 off вернул код 2: "));
}

TEST_F(WindowsOSTest, CancelledContextIsAnErrorNotAnAnswer) {
  installScript();
  CancelSource cancel;
  // Cancelled before the call. If the stopped run were read as an exit code, the caller would be
  // told that the lock is off.
  cancel.cancel();
  auto r = os().LockStatus(cancel.context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().message();
  // Just the prefix is compared, which names the operation; the wording after it is left open.
  EXPECT_TRUE(r.error().message().starts_with("protect.ps1 status: ")) << r.error().message();
}

// Every output the self-test prints parses to its verdict; a missing
// self-test is a set-up that is not installed, not a missing operation.
TEST_F(WindowsOSTest, SelfTestRunsTheScriptBesideTheLock) {
  // Runs before the file exists: the error names the path it looked for, and no tool is started.
  auto missing = os().SelfTest(ctx_);
  EXPECT_THAT(missing, FailsWithMessage("selftest.ps1 не найден (" + platform::PathToUtf8(winSelfTestPath()) +
                                        "): самопроверка не установлена"));
  EXPECT_THAT(missing, FailsWith(ErrNotInstalled));
  EXPECT_FALSE(missing.error().is(ErrNotImplemented));
  EXPECT_TRUE(calls().empty());

  // The lock script is still absent here, so the self-test must not depend on it.
  installSelfTest();
  struct Case {
    const char* which;
    int64_t exitCode;
    const char* verdict;
  };
  // All four codes are results. Code 2 means a red verdict, not a failed run, so SelfTest succeeds
  // and leaves the code and output for the parser to judge.
  for (const Case& c : {Case{"green", 0, "green"}, Case{"warn", 1, "warn"}, Case{"red", 2, "red"},
                        Case{"premature", 3, "premature"}}) {
    setState("selftest", c.which);
    auto run = os().SelfTest(ctx_);
    ASSERT_THAT(run, IsOk()) << c.which;
    EXPECT_EQ(run->ExitCode, c.exitCode) << c.which;
    auto parsed = parse::ParseSelfTest(run->Output, run->ExitCode);
    ASSERT_THAT(parsed, IsOk()) << c.which << ": " << run->Output;
    EXPECT_EQ(parsed->Verdict, c.verdict) << c.which;
  }
  // The script is run with no verb after its path, unlike the lock script.
  EXPECT_EQ(calls().back(), line({"powershell", platform::PathToUtf8(winSelfTestPath())}));
}

TEST_F(WindowsOSTest, InstallRegistersTheQuotedExecutableWithServe) {
  auto exe = platform::ExecutablePath();
  ASSERT_THAT(exe, IsOk());
  // The quotes go round the path alone, since it may contain spaces; "serve" stays outside them as
  // the argument.
  std::string command = fmt::format("\"{}\" serve", platform::PathToUtf8(*exe));
  WindowsOS seam = os();

  auto before = seam.Installed(ctx_);
  ASSERT_THAT(before, IsOk());
  EXPECT_FALSE(*before);

  ASSERT_THAT(seam.Install(ctx_), IsOk());
  EXPECT_EQ(ReadFile(state_ / "task"), command);
  auto after = seam.Installed(ctx_);
  ASSERT_THAT(after, IsOk());
  EXPECT_TRUE(*after);

  // The exact log shows that Install makes a single call and does not query first. /F lets it
  // replace a task of the same name without asking, so installing twice does not stop at a prompt.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         line({"schtasks", "/Query", "/TN", "Corvanta-brelt-watchdog"}),
                         line({"schtasks", "/Create", "/TN", "Corvanta-brelt-watchdog", "/SC", "ONSTART", "/RL",
                               "HIGHEST", "/RU", "SYSTEM", "/TR", command, "/F"}),
                         line({"schtasks", "/Query", "/TN", "Corvanta-brelt-watchdog"}),
                     }));
}

TEST_F(WindowsOSTest, InstallFailsWithTheToolsCodeAndOutput) {
  // The line ending after the tool's text must not reach the message.
  force("schtasks-create", "1\nERROR: Access is denied.\r\n");
  EXPECT_THAT(os().Install(ctx_), FailsWithMessage("schtasks /Create вернул код 1: ERROR: Access is denied."));
}

// Whether a failed delete left a task is asked of /Query, never read from
// schtasks' words: a Russian Windows does not say "ERROR: The system cannot
// find", and a second uninstall failed there.
TEST_F(WindowsOSTest, UninstallDecidesByTheExitCodeOfQuery) {
  WindowsOS seam = os();
  ASSERT_THAT(seam.Install(ctx_), IsOk());
  ASSERT_THAT(seam.Uninstall(ctx_), IsOk());
  EXPECT_FALSE(fs::exists(state_ / "task"));

  // The task is already gone, so the delete fails. The seam then runs /Query, finds no task, and
  // counts the uninstall as done.
  force("schtasks-delete", "1\nОШИБКА: Не удается найти указанный файл.\n");
  EXPECT_THAT(seam.Uninstall(ctx_), IsOk());
  EXPECT_EQ(calls().back(), line({"schtasks", "/Query", "/TN", "Corvanta-brelt-watchdog"}));

  ASSERT_THAT(seam.Install(ctx_), IsOk());
  // The same exit code 1 as before, but this time the task exists. /Query finds it, so the failure
  // is reported with the text that /Delete printed.
  force("schtasks-delete", "1\nОШИБКА: Отказано в доступе.\n");
  EXPECT_THAT(seam.Uninstall(ctx_), FailsWithMessage("schtasks /Delete вернул код 1: ОШИБКА: Отказано в доступе."));
}

TEST_F(WindowsOSTest, StatusReadsTheRunningHappAndItsTunnel) {
  // Must outlive the loop: the third case needs the connection to be open when Status runs.
  LoopbackLink link;
  struct Case {
    const char* name;
    const char* happ;  // nullptr: not running
    std::string conf;  // "" : none configured
    bool connected;
  };
  const Case kCases[] = {
      {"not running", nullptr, "", false},
      {"running, no vpn.conf: nothing else to go by", "4242", "", true},
      {"connection to the server established", "5001", fmt::format("SERVER_IP=127.0.0.1\nENTRY_PORT={}\n", link.port()),
       true},
      // No connection now: the address-echo stand-in answers 127.0.0.1, the
      // server's own address, so traffic leaves through it.
      {"no connection, external address is the server's", "5001",
       fmt::format("SERVER_IP=127.0.0.1\nENTRY_PORT={}\n", closedPort()), true},
      {"no connection, external address is another", "5001",
       fmt::format("SERVER_IP=192.0.2.7\nENTRY_PORT={}\n", closedPort()), false},
  };
  for (const Case& c : kCases) {
    if (c.happ) {
      setState("happ", c.happ);
    } else {
      // The state folder is shared by all cases, so "not running" needs the file gone, not just
      // left unset.
      fs::remove(state_ / "happ");
    }
    // Cleared each time, or a case without a vpn.conf would go on using the one before.
    cfg_.ClientConfPath.clear();
    if (!c.conf.empty()) writeConf(c.conf);
    auto st = os().Status(ctx_);
    ASSERT_THAT(st, IsOk()) << c.name;
    EXPECT_EQ(st->Running, c.happ != nullptr) << c.name;
    EXPECT_EQ(st->Connected, c.connected) << c.name;
    // The instance is the process number as text, and is empty when nothing runs.
    EXPECT_EQ(st->Instance, c.happ ? c.happ : "") << c.name;
    EXPECT_FALSE(st->Subscribed) << c.name;
    EXPECT_EQ(st->Routing, "") << c.name;
  }
  EXPECT_EQ(calls("tasklist").back(), line({"tasklist", "/FI", "IMAGENAME eq Happ.exe", "/NH", "/FO", "CSV"}));
}

// A closed Happ is started from where its link scheme is registered; a
// running one is stopped and started again.
TEST_F(WindowsOSTest, ReconnectStartsOrRestartsHapp) {
  WindowsOS seam = os();
  ASSERT_THAT(seam.Reconnect(ctx_), IsOk());
  // Reconnect returns without waiting for the new process, so its files can be read only after
  // this.
  ASSERT_TRUE(waitForHapp());
  EXPECT_EQ(state("happ-starts"), "1");
  EXPECT_EQ(calls("taskkill"), std::vector<std::string>{});
  EXPECT_EQ(calls("powershell"), std::vector<std::string>{line({"powershell", "happ-path"})});

  // Kept so that the second wait can tell the new process from the old one, whose number may still
  // be on disk.
  std::string first = state("happ");
  ASSERT_THAT(seam.Reconnect(ctx_), IsOk());
  ASSERT_TRUE(waitForHapp(first));
  EXPECT_EQ(state("happ-starts"), "2");
  // One kill in all, from the second call: the first found nothing running. /T takes the child
  // processes too, and /F does not wait for the program to agree.
  EXPECT_EQ(calls("taskkill"), std::vector<std::string>{line({"taskkill", "/F", "/T", "/IM", "Happ.exe"})});
}

TEST_F(WindowsOSTest, ReconnectFailuresSayWhatIsMissing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
    bool notInstalled;
  };
  std::string missingExe = platform::PathToUtf8(root_ / "nowhere" / "Happ.exe");
  // The setups capture the fixture by reference and run inside the loop, not while the table is
  // being built.
  const Case kCases[] = {
      {"not registered", [&] { setState("happ-uninstalled", ""); },
       "Happ не установлен: программа для ссылок happ:// не зарегистрирована", true},
      {"configured path missing", [&] { cfg_.HappPath = missingExe; }, "Happ не найден: " + missingExe, true},
      {"still running after taskkill",
       [&] {
         setState("happ", "4242");
         force("taskkill-kill", "1\nERROR: Access is denied.\n");
       },
       "Happ не остановлен: taskkill вернул код 1: ERROR: Access is denied.", false},
  };
  for (const Case& c : kCases) {
    // Undo the previous case before the setup runs; the other way round, this would wipe the
    // HappPath that the second case sets.
    cfg_.HappPath.clear();
    fs::remove(state_ / "happ-uninstalled");
    c.setup();
    auto r = os().Reconnect(ctx_);
    EXPECT_THAT(r, FailsWithMessage(c.error)) << c.name;
    // A mismatch above does not stop the loop, so the error is read only if there is one.
    if (!r.has_value()) {
      EXPECT_EQ(r.error().is(ErrNotInstalled), c.notInstalled) << c.name;
    }
  }
  // No case may start the program, including the one where the old process could not be stopped.
  EXPECT_FALSE(hasState("happ-starts"));
}

TEST_F(WindowsOSTest, SetRoutingOpensHappsOwnLinks) {
  WriteFile(root_ / "subscription.txt", kSubscription);
  cfg_.SubscriptionFile = platform::PathToUtf8(root_ / "subscription.txt");
  WindowsOS seam = os();
  ASSERT_THAT(seam.SetRouting(ctx_, "split"), IsOk());
  EXPECT_EQ(state("happ-routing"), "split");
  ASSERT_THAT(seam.SetRouting(ctx_, "full"), IsOk());
  EXPECT_EQ(state("happ-routing"), "full");
  // "split" opens the routing link taken from the subscription; "full" needs nothing from it and
  // opens the fixed link that turns routing off.
  EXPECT_EQ(calls("rundll32"),
            (std::vector<std::string>{
                line({"rundll32", "url.dll,FileProtocolHandler", "happ://routing/onadd/eyJOYW1lIjoiQ29ydmFudGEifQ=="}),
                line({"rundll32", "url.dll,FileProtocolHandler", "happ://routing/off"})}));

  EXPECT_THAT(seam.SetRouting(ctx_, "всё"), FailsWithMessage("маршрутизация: неизвестный режим \"всё\""));
  // A new seam is made after this, so that it sees the cleared path.
  cfg_.SubscriptionFile.clear();
  EXPECT_THAT(os().SetRouting(ctx_, "split"),
              FailsWithMessage("маршрутизация: подписка: ни адрес подписки, ни её копия не настроены"));
  // Still the two links from above: a refused mode and a missing subscription are both found
  // before anything is opened.
  EXPECT_EQ(calls("rundll32").size(), 2u);
}

TEST_F(WindowsOSTest, ImportSubscriptionHandsTheAddressToHapp) {
  WindowsOS seam = os();
  ASSERT_THAT(seam.ImportSubscription(ctx_, "https://ivanov.example/sub/0a1b2c/"), IsOk());
  EXPECT_EQ(state("happ-subscription"), "https://ivanov.example/sub/0a1b2c/");
  // The address is appended as it is, with no escaping, which is why the characters in it are
  // checked first.
  EXPECT_EQ(state("links"), "happ://add/https://ivanov.example/sub/0a1b2c/\n");

  // Only web addresses are handed over; a link to a local file is refused.
  EXPECT_THAT(seam.ImportSubscription(ctx_, "file:///C:/Windows/system32/calc.exe"),
              FailsWithMessage("подписка: адрес должен начинаться с https:// или http://"));
  // The link travels as a command-line argument, where a quote or a space could split it.
  EXPECT_THAT(seam.ImportSubscription(ctx_, "https://x.example/a\" b"),
              FailsWithMessage("подписка: ссылка для Happ содержит пробел, кавычку или символ вне ASCII — не открываю"));
  EXPECT_EQ(calls("rundll32").size(), 1u);
}

TEST_F(WindowsOSTest, ClientConfReadsTheConfiguredFile) {
  EXPECT_THAT(os().ClientConf(ctx_), FailsWithMessage("vpn.conf: путь к файлу не настроен"));
  writeConf("SERVER_IP=203.0.113.7\nENTRY_PORT=8443\n");
  EXPECT_EQ(os().ClientConf(ctx_).value_or(""), "SERVER_IP=203.0.113.7\nENTRY_PORT=8443\n");
  // 64 * 1024 + 1 is 65537 bytes, one over the limit of 65536 named in the message.
  writeConf(std::string(64 * 1024 + 1, '#'));
  EXPECT_THAT(os().ClientConf(ctx_), FailsWithMessage("vpn.conf: " + cfg_.ClientConfPath + ": файл больше 65536 байт"));
  fs::remove(root_ / "vpn.conf");
  // The path is still configured but the file is gone, which must fail and not read as an empty
  // configuration.
  auto gone = os().ClientConf(ctx_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("vpn.conf: ")) << gone.error().message();
}

// The server's copy first; the installer's copy while the server does not
// answer.
TEST_F(WindowsOSTest, SubscriptionFromTheServerElseTheCopy) {
  std::string copy = platform::PathToUtf8(root_ / "subscription.txt");
  struct Case {
    const char* name;
    int serverStatus;  // 0: no address configured
    bool haveCopy;
    std::string want;
    std::string error;
  };
  // The last two cases both end in an error, but a different one: in the first of them a server
  // and a path are configured and neither gives anything, in the second there is nowhere to look.
  const Case kCases[] = {
      {"server answers", 200, true, "с сервера\n", ""},
      {"server fails, copy", 500, true, "копия\n", ""},
      {"only the copy", 0, true, "копия\n", ""},
      {"server fails, no copy", 500, false, "",
       "подписка: с сервера не получена, копии рядом с профилем нет: сервер 127.0.0.1 ответил 500"},
      {"nothing configured", 0, false, "", "подписка: ни адрес подписки, ни её копия не настроены"},
  };
  for (const Case& c : kCases) {
    // With status 0 this entry is never asked for, because the next line leaves the address empty.
    web_.Set("/sub/0a1b2c/", c.serverStatus, "с сервера\n");
    cfg_.SubscriptionURL = c.serverStatus ? web_.URL("/sub/0a1b2c/") : "";
    // The path is set in every case but the last. For "server fails, no copy" haveCopy is false,
    // but the error does not start with "подписка: ни", so the path is configured while the file
    // is missing.
    cfg_.SubscriptionFile = c.haveCopy || !c.error.starts_with("подписка: ни") ? copy : "";
    // Removes the copy left by the case before; otherwise the case without one would find it.
    fs::remove(root_ / "subscription.txt");
    if (c.haveCopy) WriteFile(root_ / "subscription.txt", "копия\n");
    auto sub = os().Subscription(ctx_);
    if (c.error.empty()) {
      // On failure the marker text takes the place of the value; it matches no expected text, so
      // the mismatch shows in the output.
      EXPECT_EQ(sub.value_or("<ошибка>"), c.want) << c.name;
    } else {
      EXPECT_THAT(sub, FailsWithMessage(c.error)) << c.name;
    }
  }
}

TEST_F(WindowsOSTest, ExternalIPIsTheEchoServicesReply) {
  EXPECT_EQ(os().ExternalIP(ctx_).value_or("<ошибка>"), "127.0.0.1");
  web_.Set("/ip", 503, "занято");
  EXPECT_THAT(os().ExternalIP(ctx_), FailsWithMessage("внешний адрес: 127.0.0.1 ответил 503"));
  // 2000 characters exceed the limit of 1024 bytes, so the reply is refused whole and not cut to
  // size.
  web_.Set("/ip", 200, std::string(2000, '1'));
  EXPECT_THAT(os().ExternalIP(ctx_), FailsWithMessage("внешний адрес: веб-запрос к 127.0.0.1: ответ длиннее 1024 байт"));
  cfg_.ExternalIPURL = "http://127.0.0.1:" + std::to_string(closedPort()) + "/ip";
  auto refused = os().ExternalIP(ctx_);
  // The fixed part of the message is checked; what follows comes from the failed connection and
  // may differ between systems.
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("внешний адрес: веб-запрос к 127.0.0.1")) << refused.error().message();
}

TEST_F(WindowsOSTest, DNSProbeCountsTheCapturedQueries) {
  using ::brelt::testing::EthernetFrame;
  using ::brelt::testing::IPv4Packet;
  setState("capture.pcapng", ::brelt::testing::Pcapng(1, {EthernetFrame(IPv4Packet({1, 1, 1, 1}, 17, 53, 1)),
                                                          EthernetFrame(IPv4Packet({192, 0, 2, 53}, 17, 53, 2)),
                                                          EthernetFrame(IPv4Packet({1, 1, 1, 1}, 6, 443, 3))}));
  auto report = os().DNSProbe(ctx_);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(*report, "DNS-ПРОБА v1 пакетов=2\nрезолвер 1.1.1.1 пакетов 1\nрезолвер 192.0.2.53 пакетов 1\n");
  EXPECT_THAT(diag::ParseDNSProbe(*report), IsOk());

  std::vector<std::string> pk = calls("pktmon");
  ASSERT_EQ(pk.size(), 3u);
  // The empty last field ends the prefix with a tab, so everything up to the file name is compared
  // and the name itself, which varies, is not.
  EXPECT_TRUE(pk[0].starts_with(line({"pktmon", "start", "--capture", "--comp", "nics", "--pkt-size", "128",
                                      "--file-name", ""}))) << pk[0];
  EXPECT_EQ(pk[1], line({"pktmon", "stop"}));
  EXPECT_TRUE(pk[2].starts_with(line({"pktmon", "etl2pcap", ""}))) << pk[2];
  // The capture's folder goes with the probe.
  std::string etl = pk[0].substr(pk[0].rfind('\t') + 1);
  EXPECT_FALSE(fs::exists(platform::Utf8ToPath(etl).parent_path())) << etl;
  EXPECT_FALSE(hasState("pktmon"));
}

TEST_F(WindowsOSTest, DNSProbeFailuresStopWhatTheyStarted) {
  // This file marks a capture as running. The probe's own start then fails, and it must not stop a
  // capture that belongs to somebody else.
  setState("pktmon", "another capture");
  EXPECT_THAT(os().DNSProbe(ctx_),
              FailsWithMessage("проба DNS: pktmon start вернул код 1: Packet Monitor is already running."));
  EXPECT_EQ(calls("pktmon").size(), 1u) << "a capture it did not start is not stopped";

  fs::remove(state_ / "pktmon");
  // Conversion fails after the capture was started, so the probe must already have stopped it: the
  // running mark is gone although the probe failed.
  force("pktmon-etl2pcap", "1\nFailed to convert.\n");
  EXPECT_THAT(os().DNSProbe(ctx_), FailsWithMessage("проба DNS: pktmon etl2pcap вернул код 1: Failed to convert."));
  EXPECT_FALSE(hasState("pktmon"));

  CancelSource cancel;
  cancel.cancel();
  // Lifts the forced failure, leaving cancellation as the one reason for the next call to fail.
  fs::remove(state_ / "force-pktmon-etl2pcap");
  EXPECT_THAT(os().DNSProbe(cancel.context()), FailsWith(ErrCanceled));
}

// The probe's report in the form captive reads, for an open network, a
// portal and a probe that gets no answer; its passage through the lock is
// gone afterwards.
TEST_F(WindowsOSTest, CaptiveProbeReportsWhatTheNetworkAnswered) {
  web_.Set("/generate_204", 204, "");
  web_.Set("/hotel", 302, "", "http://127.0.0.1:8080/login?from=probe");
  struct Case {
    const char* name;
    std::string url;
    std::string report;
  };
  // An unanswered request is still a report, with code 0, and not an error. For the portal the
  // report adds the redirect's target and the address of its host.
  const Case kCases[] = {
      {"open", web_.URL("/generate_204"), "CAPTIVE-ПРОБА v1 код=204\nшлюз 192.168.1.1\n"},
      {"portal", web_.URL("/hotel"),
       "CAPTIVE-ПРОБА v1 код=302\nредирект http://127.0.0.1:8080/login?from=probe\nшлюз 192.168.1.1\n"
       "портал-ip 127.0.0.1\n"},
      {"no answer", "http://127.0.0.1:" + std::to_string(closedPort()) + "/", "CAPTIVE-ПРОБА v1 код=0\nшлюз 192.168.1.1\n"},
  };
  for (const Case& c : kCases) {
    cfg_.CaptiveProbeURL = c.url;
    auto report = os().CaptiveProbe(ctx_);
    ASSERT_THAT(report, IsOk()) << c.name;
    EXPECT_EQ(*report, c.report) << c.name;
    EXPECT_THAT(captive::ParseProbe(*report), IsOk()) << c.name;
    // Checked after every case, so the temporary rules must go also when the request got no
    // answer.
    EXPECT_EQ(state("firewall"), "") << c.name;
  }
  auto exe = platform::ExecutablePath();
  ASSERT_THAT(exe, IsOk());
  std::vector<std::string> adds;
  for (const std::string& call : calls("netsh")) {
    // Cuts off the command words and keeps the rule's own arguments. Rules come in the order of
    // the calls, so the first three belong to the "open" case.
    if (call.find("\tadd\t") != std::string::npos) adds.push_back(call.substr(call.find("name=")));
  }
  // Already joined with tabs, so it can be passed below as one field and the result still reads as
  // separate arguments.
  std::string common = line({"dir=out", "action=allow", "enable=yes", "profile=any"});
  // Fatal, because the first three entries are indexed next.
  ASSERT_GE(adds.size(), 3u);
  std::string webPort = web_.URL("");
  webPort = webPort.substr(webPort.rfind(':') + 1);
  // The passage for the request itself is bound to this executable and the port of the probe's
  // address; the two below open port 53 to the resolver, over UDP and TCP.
  EXPECT_EQ(adds[0], line({"name=Corvanta-brelt-probe", common, "program=" + platform::PathToUtf8(*exe),
                           "protocol=TCP", "remoteport=" + webPort}));
  EXPECT_EQ(adds[1], line({"name=Corvanta-brelt-probe", common, "remoteip=192.168.1.1", "protocol=UDP", "remoteport=53"}));
  EXPECT_EQ(adds[2], line({"name=Corvanta-brelt-probe", common, "remoteip=192.168.1.1", "protocol=TCP", "remoteport=53"}));
}

TEST_F(WindowsOSTest, CaptiveProbeTakesOnlyAddressesFromTheNetworkFacts) {
  setState("network", "gateway ; shutdown /s\ndns 10.0.0.1,0.0.0.0/0\ndns 192.168.7.1\n");
  web_.Set("/generate_204", 204, "");
  auto report = os().CaptiveProbe(ctx_);
  ASSERT_THAT(report, IsOk());
  EXPECT_EQ(*report, "CAPTIVE-ПРОБА v1 код=204\n");
  for (const std::string& call : calls("netsh")) {
    if (call.find("remoteip=") != std::string::npos) {
      // The tab after the address makes this the whole value, so a longer list that merely starts
      // with it would fail.
      EXPECT_NE(call.find("remoteip=192.168.7.1\t"), std::string::npos) << call;
    }
  }
}

TEST_F(WindowsOSTest, GapIsOneRuleOfExactlyItsHostsUntilTheLockIsBack) {
  installScript();
  WindowsOS seam = os();
  // Single-host suffixes are stripped and the addresses joined with commas into one rule. The
  // reason "вход" does not appear in the rule.
  ASSERT_THAT(seam.OpenGap(ctx_, GapSpec{{"192.168.1.1/32", "203.0.113.10/32", "2001:db8::5/128"}, "вход"}), IsOk());
  std::string rule = line({"name=Corvanta-brelt-gap", "dir=out", "action=allow", "enable=yes", "profile=any",
                           "remoteip=192.168.1.1,203.0.113.10,2001:db8::5"});
  // Equality with one line and its newline also proves that there is no second rule.
  EXPECT_EQ(state("firewall"), rule + "\n");
  // Opened again, it replaces the one before.
  ASSERT_THAT(seam.OpenGap(ctx_, GapSpec{{"192.168.1.1/32", "::ffff:198.51.100.4/128"}, "вход"}), IsOk());
  EXPECT_EQ(state("firewall"), line({"name=Corvanta-brelt-gap", "dir=out", "action=allow", "enable=yes",
                                     "profile=any", "remoteip=192.168.1.1,198.51.100.4"}) +
                                   "\n");
  ASSERT_THAT(seam.ApplyLock(ctx_), IsOk());
  EXPECT_EQ(state("firewall"), "");

  // An address without a prefix length is accepted as a single host too.
  ASSERT_THAT(seam.OpenGap(ctx_, GapSpec{{"192.168.1.1"}, "вход"}), IsOk());
  ASSERT_THAT(seam.CloseGap(ctx_), IsOk());
  EXPECT_EQ(state("firewall"), "");
}

TEST_F(WindowsOSTest, GapRefusesWhatIsNotASingleHost) {
  WindowsOS seam = os();
  // Besides real networks, this refuses an address with a zone (%3), a plain word and the empty
  // string. Each comes after a valid host, so one bad entry must refuse the whole set.
  for (const char* prefix : {"10.0.0.0/24", "0.0.0.0/0", "2001:db8::/64", "fe80::1%3/128", "портал", ""}) {
    EXPECT_THAT(seam.OpenGap(ctx_, GapSpec{{"192.168.1.1/32", prefix}, "вход"}),
                FailsWithMessage(fmt::format("щель: {} — не адрес одного узла", strings::Quote(prefix))))
        << prefix;
  }
  EXPECT_THAT(seam.OpenGap(ctx_, GapSpec{{}, "вход"}), FailsWithMessage("щель: пустой набор"));
  // Everything is checked before the first tool runs, so a refused set leaves the firewall
  // untouched.
  EXPECT_TRUE(calls("netsh").empty());
}

TEST_F(WindowsOSTest, GapThatCannotBeClosedFailsTheLock) {
  installScript();
  WindowsOS seam = os();
  ASSERT_THAT(seam.OpenGap(ctx_, GapSpec{{"192.168.1.1/32"}, "вход"}), IsOk());
  // The rule exists and can be found, but deleting it fails. ApplyLock must then report the open
  // gap even though the lock was turned on.
  force("netsh-delete", "1\nОтказано в доступе.\n");
  EXPECT_THAT(seam.ApplyLock(ctx_),
              FailsWithMessage("щель не закрыта: правила Corvanta-brelt-gap не удалены: netsh вернул код 1: Отказано в "
                               "доступе."));
  EXPECT_EQ(state("lock"), "on") << "the lock itself is applied all the same";
}

#ifdef _WIN32
// What the process token says, asked another way than the seam asks.
bool tokenElevated() {
  HANDLE token = nullptr;
  // Failing to open the token counts as not elevated.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  // The handle is closed before this, so both outcomes release it. The field is read only if the
  // query succeeded.
  return ok && elevation.TokenIsElevated != 0;
}

// Without administrator rights the disk does not open and the answer is
// false; wine gives every process an elevated token, so there both are true.
TEST_F(WindowsOSTest, IsElevatedAgreesWithTheProcessToken) {
  auto r = os().IsElevated(ctx_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, tokenElevated());
}
#else
// The host build takes the stand-in state's answer, whoever runs the test.
TEST_F(WindowsOSTest, IsElevatedAnswersFalseWithoutRights) {
  auto r = os().IsElevated(ctx_);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  // The file's presence is the answer; its content is empty.
  WriteFile(state_ / "elevated", "");
  auto yes = os().IsElevated(ctx_);
  ASSERT_TRUE(yes.has_value());
  EXPECT_TRUE(*yes);
}
#endif

// Every operation of the seam, called with throw-away arguments; the status
// of the call.
using Op = std::function<::brelt::Status(OS&)>;
// Drops the value and keeps success or the error, so that operations with different result types
// fit the one signature of Op.
template <class R>
::brelt::Status statusOf(const R& r) {
  if (r.has_value()) return Ok();
  return Fail(r.error());
}

// The name serves only to tell in a failure message which operation it was.
struct NamedOp {
  const char* name;
  Op op;
};

std::vector<NamedOp> everyOperation() {
  // Each function holds its own copy of the context, so the list stays usable after this function
  // returns. The operations take the seam as OS&, which lets the same list run against both the
  // Windows seam and NotImpl.
  Context c = Context::Background();
  return {
      {"ApplyLock", [c](OS& os) { return os.ApplyLock(c); }},
      {"CaptiveProbe", [c](OS& os) { return statusOf(os.CaptiveProbe(c)); }},
      {"ClientConf", [c](OS& os) { return statusOf(os.ClientConf(c)); }},
      {"DNSProbe", [c](OS& os) { return statusOf(os.DNSProbe(c)); }},
      {"ExternalIP", [c](OS& os) { return statusOf(os.ExternalIP(c)); }},
      {"ImportSubscription", [c](OS& os) { return os.ImportSubscription(c, "https://example.com/sub"); }},
      {"Install", [c](OS& os) { return os.Install(c); }},
      {"Installed", [c](OS& os) { return statusOf(os.Installed(c)); }},
      {"IsElevated", [c](OS& os) { return statusOf(os.IsElevated(c)); }},
      {"LockStatus", [c](OS& os) { return statusOf(os.LockStatus(c)); }},
      {"OpenGap", [c](OS& os) { return os.OpenGap(c, GapSpec{{"192.0.2.1/32"}, "портал"}); }},
      {"ProtectStatus", [c](OS& os) { return statusOf(os.ProtectStatus(c)); }},
      {"Reconnect", [c](OS& os) { return os.Reconnect(c); }},
      {"RemoveLock", [c](OS& os) { return os.RemoveLock(c); }},
      {"SelfTest", [c](OS& os) { return statusOf(os.SelfTest(c)); }},
      {"SetRouting", [c](OS& os) { return os.SetRouting(c, "split"); }},
      {"Status", [c](OS& os) { return statusOf(os.Status(c)); }},
      {"Subscription", [c](OS& os) { return statusOf(os.Subscription(c)); }},
      {"Uninstall", [c](OS& os) { return os.Uninstall(c); }},
  };
}

// The Windows seam lacks no operation: whatever fails, fails for a reason of
// its own, never as a missing operation.
TEST_F(WindowsOSTest, NoOperationIsMissing) {
  // Reconnect then fails at the missing program, before starting anything.
  cfg_.HappPath = platform::PathToUtf8(root_ / "nowhere" / "Happ.exe");  // nothing left running
  WindowsOS seam = os();
  for (const NamedOp& op : everyOperation()) {
    ::brelt::Status st = op.op(seam);
    // Success and failure are both accepted here, since little has been set up; just the kind of
    // the error matters.
    if (!st.has_value()) {
      EXPECT_FALSE(st.error().is(ErrNotImplemented)) << op.name << ": " << st.error().message();
    }
  }
  EXPECT_EQ(seam.Platform(), "windows");
  EXPECT_EQ(NewWindowsOS()->Platform(), "windows");
}

TEST(NotImplTest, EveryOperationIsNotImplementedAndPlatformIsItsName) {
  NotImpl darwin("darwin");
  for (const NamedOp& op : everyOperation()) {
    ::brelt::Status st = op.op(darwin);
    ASSERT_FALSE(st.has_value()) << op.name;
    // Wrapped twice, as callers do when adding context. The kind must still be found through both
    // layers, and the message reads from the outermost layer inwards, joined by colons.
    Error wrapped = Error::wrap("сторож", Error::wrap("шаг", st.error()));
    EXPECT_TRUE(wrapped.is(ErrNotImplemented)) << op.name;
    EXPECT_EQ(wrapped.message(), "сторож: шаг: на этой системе это действие пока недоступно") << op.name;
  }
  EXPECT_EQ(darwin.Platform(), "darwin");
}

}  // namespace
}  // namespace brelt::oslayer
