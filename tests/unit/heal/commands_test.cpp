#include "heal/commands.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "heal/reconcile.h"
#include "heal/removal.h"
#include "platform/paths.h"
#include "support/support.h"
#include "unit/heal/fake_os.h"
#include "unit/heal/log_capture.h"

namespace brelt::heal {
namespace {

namespace fs = std::filesystem;
using testing::FakeOS;
using testing::LogCapture;
using testing::SetHealthy;

inline const Error kOther{Error::Sentinel, "boom"};
constexpr const char* kGated = "пропущено — на этом компьютере брельт не делает этого сам";

// A folder with one client.json, removed at the end.
class ProfileDir {
 public:
  explicit ProfileDir(std::string_view routingMember) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("brelt-heal-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "client.json", std::ios::binary) << R"({
  "schema_version": 1,
  "client_id": "c-001",
  "brand": {"name": "Бренд", "client_name": "Клиент"},
  "domain": "example.com",
  "server": {"address": "203.0.113.7", "port": 443},
  "keys": {
    "vless_uuid": "123e4567-e89b-12d3-a456-426614174000",
    "reality_public_key": "pub",
    "reality_short_id": "ab12",
    "update_signing_public_key": "upd"
  },
  "logs_server": {"host": "logs.example.com", "port": 22, "ssh_user": "logs"})"
                                                          << routingMember << "\n}\n";
  }
  ~ProfileDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string profile() const { return platform::PathToUtf8(dir_ / "client.json"); }
  std::string missing() const { return platform::PathToUtf8(dir_ / "nope.json"); }

 private:
  fs::path dir_;
};

TEST(RunHealTest, NothingProvidedPrintsThreeGatedLinesAndSucceeds) {
  ProfileDir dir(R"(, "routing": "split")");
  FakeOS os;
  std::ostringstream out;
  LogCapture logs;
  auto st = RunHeal(dir.profile(), os, out, logs.logger());
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out.str(), fmt::format("  lock: {0}\n  tunnel: {0}\n  routing: {0}\n", kGated));
  EXPECT_THAT(logs.records(),
              ::testing::ElementsAre("level=INFO msg=\"сторож: замок — на этом компьютере брельт не ставит его сам\""));
}

TEST(RunHealTest, ProfileRoutingIsKept) {
  struct Case {
    const char* name;
    const char* routingMember;
    const char* wantMode;
  };
  for (const Case& c : {Case{"routing given", R"(, "routing": "split")", "split"},
                        Case{"routing absent means full", "", "full"}}) {
    ProfileDir dir(c.routingMember);
    FakeOS os;
    SetHealthy(os, "something else");
    os.setRouting = Ok();
    std::ostringstream out;
    auto st = RunHeal(dir.profile(), os, out, log::Logger::Discard());
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_EQ(out.str(), "  lock: в порядке\n  tunnel: в порядке\n  routing: исправлено\n") << c.name;
    EXPECT_THAT(os.routingModes, ::testing::ElementsAre(c.wantMode)) << c.name;
  }
}

// A closed Happ is a tunnel that is down: the pass starts Happ and says so,
// and a start that fails fails the command.
TEST(RunHealTest, SaysWhatTheTunnelStepDid) {
  struct Case {
    const char* name;
    bool running;
    bool startFails;
    const char* line;
  };
  for (const Case& c : {Case{"closed, started", false, false, "  tunnel: исправлено (Happ был закрыт — запущен)\n"},
                        Case{"no tunnel, restarted", true, false,
                             "  tunnel: исправлено (Happ работал без туннеля — перезапущен)\n"},
                        Case{"closed, start fails", false, true, "  tunnel: ОШИБКА: boom\n"}}) {
    FakeOS os;
    SetHealthy(os, "");
    os.status = oslayer::HappState{.Running = c.running, .Connected = false, .Subscribed = false, .Routing = "", .Instance = ""};
    os.reconnect = c.startFails ? ::brelt::Status(Fail(kOther)) : Ok();
    std::ostringstream out;
    auto st = RunHeal("", os, out, log::Logger::Discard());
    EXPECT_EQ(st.has_value(), !c.startFails) << c.name;
    if (c.startFails) {
      EXPECT_THAT(st, ::brelt::testing::FailsWith(ErrStepsFailed)) << c.name;
    }
    EXPECT_EQ(out.str(), std::string("  lock: в порядке\n") + c.line) << c.name;
    EXPECT_EQ(os.reconnectCalls, 1) << c.name;
  }
}

TEST(RunHealTest, WithoutProfileThereIsNoRoutingStep) {
  FakeOS os;
  SetHealthy(os, "split");
  os.lockStatus = oslayer::LockState{.Enabled = false, .Detail = ""};
  os.applyLock = Ok();
  std::ostringstream out;
  ASSERT_TRUE(RunHeal("", os, out, log::Logger::Discard()).has_value());
  EXPECT_EQ(out.str(), "  lock: исправлено\n  tunnel: в порядке\n");
  EXPECT_TRUE(os.routingModes.empty());
}

TEST(RunHealTest, FailedStepIsPrintedAndFailsTheCommand) {
  FakeOS os;
  SetHealthy(os, "split");
  os.lockStatus = Fail(kOther);
  std::ostringstream out;
  auto st = RunHeal("", os, out, log::Logger::Discard());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrStepsFailed));
  EXPECT_EQ(st.error().message(), "сторож: часть шагов не удалась (см. выше)");
  EXPECT_EQ(out.str(), "  lock: ОШИБКА: boom\n  tunnel: в порядке\n");
}

TEST(RunHealTest, ProfileThatDoesNotLoadStopsBeforeAnyPass) {
  ProfileDir dir("");
  FakeOS os;
  std::ostringstream out;
  auto st = RunHeal(dir.missing(), os, out, log::Logger::Discard());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("схема клиента: "));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(os.lockStatusCalls, 0);
}

// A lock folder under %ProgramFiles% where the removal mark lives.
class LockFolder {
 public:
  LockFolder() : programs_("ProgramFiles", platform::PathToUtf8(dir_.path())) {
    fs::create_directories(dir_ / "Corvanta");
  }
  fs::path markPath() const { return dir_ / "Corvanta" / "lock-removed"; }
  bool marked() const { return fs::exists(markPath()); }

 private:
  ::brelt::testing::TempDir dir_;
  ::brelt::testing::ScopedEnv programs_;
};

TEST(RunUnprotectTest, WithoutRightsTheLockStays) {
  LockFolder folder;
  FakeOS os;
  os.elevated = false;
  os.removeLock = Ok();
  std::ostringstream out;
  auto st = RunUnprotect(os, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrNotElevated));
  EXPECT_EQ(st.error().message(),
            "снятие защиты требует прав администратора (запустите брельт от имени администратора); по локальному токену не делается");
  EXPECT_EQ(os.removeCalls, 0);
  EXPECT_EQ(out.str(), "");
}

TEST(RunUnprotectTest, RightsCheckErrorComesBackUnchanged) {
  FakeOS os;  // IsElevated not provided
  std::ostringstream out;
  auto st = RunUnprotect(os, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(oslayer::ErrNotImplemented));
  EXPECT_EQ(st.error().message(), oslayer::ErrNotImplemented.message());
  EXPECT_EQ(os.removeCalls, 0);
}

TEST(RunUnprotectTest, AdministratorRemovesTheLockAndTheWatchdogIsTold) {
  LockFolder folder;
  FakeOS os;
  os.elevated = true;
  os.removeLock = Ok();
  std::ostringstream out;
  ASSERT_TRUE(RunUnprotect(os, out).has_value());
  EXPECT_EQ(os.removeCalls, 1);
  EXPECT_EQ(out.str(), "защита снята\nсторож не вернёт её до `brelt heal`, apply-lock или перезагрузки\n");
  EXPECT_TRUE(RemovalMark::Default().Held());

  os.removeLock = Fail(kOther);
  std::ostringstream failedOut;
  auto failed = RunUnprotect(os, failedOut);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(kOther));
  EXPECT_EQ(failed.error().message(), "boom");
  EXPECT_EQ(failedOut.str(), "");
  EXPECT_FALSE(folder.marked()) << "the lock stays, so the watchdog must go on repairing it";
}

TEST(RunUnprotectTest, UnwritableMarkLeavesTheLockAlone) {
  LockFolder folder;
  fs::create_directories(folder.markPath() / "inside");  // a folder where the mark would go
  FakeOS os;
  os.elevated = true;
  os.removeLock = Ok();
  std::ostringstream out;
  auto st = RunUnprotect(os, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("защита не снята: отметку для сторожа записать не удалось: "));
  EXPECT_EQ(os.removeCalls, 0);
  EXPECT_EQ(out.str(), "");
}

TEST(RunHealTest, LockInPlaceEndsTheAdministratorsRemoval) {
  struct Case {
    const char* name;
    bool lockOn;
    bool applyWorks;
    bool markStays;
  };
  for (const Case& c : {Case{"lock put back", false, true, false}, Case{"lock found on", true, true, false},
                        Case{"lock could not be put back", false, false, true}}) {
    LockFolder folder;
    ASSERT_TRUE(RemovalMark::Default().Set(RemovalMark::Clock::now()).has_value());
    FakeOS os;
    SetHealthy(os, "split");
    os.lockStatus = oslayer::LockState{.Enabled = c.lockOn, .Detail = ""};
    os.applyLock = c.applyWorks ? ::brelt::Status() : Fail(kOther);
    std::ostringstream out;
    ::brelt::Status healed = RunHeal("", os, out, log::Logger::Discard());
    EXPECT_EQ(healed.has_value(), c.applyWorks) << c.name;
    if (!healed.has_value()) {
      EXPECT_TRUE(healed.error().is(ErrStepsFailed)) << c.name << ": " << healed.error().message();
    }
    EXPECT_EQ(os.applyCalls, c.lockOn ? 0 : 1) << c.name << ": heal puts the lock back despite the mark";
    EXPECT_EQ(folder.marked(), c.markStays) << c.name;
  }
}

}  // namespace
}  // namespace brelt::heal
