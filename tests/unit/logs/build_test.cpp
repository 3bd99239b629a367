#include "logs/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/paths.h"
#include "unit/logs/test_util.h"

namespace brelt::logs {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(LogsSSHKeyPathTest, EnvironmentFirstThenConfigFolder) {
  TempDir dir;
  const fs::path envKey = dir.path() / "env-key";
  const fs::path configKey = dir.path() / "logs-ssh-key";
  struct Case {
    const char* name;
    std::optional<std::string> env;
    bool envKeyExists;
    bool configKeyExists;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"env names an existing key", envKey.string(), true, true, envKey},
      {"env names a missing key: config folder", envKey.string(), false, true, configKey},
      {"env empty: config folder", "", true, true, configKey},
      {"env unset: config folder", std::nullopt, true, true, configKey},
      {"nothing found", envKey.string(), false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    fs::remove(envKey);
    fs::remove(configKey);
    if (c.envKeyExists) testing::writeFile(envKey, "key");
    if (c.configKeyExists) testing::writeFile(configKey, "key");
    ScopedEnv env("DOZURUVI_LOGS_SSH_KEY", c.env);
    EXPECT_EQ(logsSSHKeyPath(dir.path()), c.want) << c.name;
  }
}

TEST(BuildRecorderTest, JournalLivesInTheUsersConfigFolder) {
  TempDir dir;
  // The host reads its per-user folder from the environment; Windows asks the
  // shell for the roaming folder (inside the test's own wine prefix).
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().string());
  auto base = platform::UserConfigDir();
  ASSERT_TRUE(base.has_value());
  const fs::path configDir = *base / "vpn-brelt";
  const bool hadConfigDir = fs::exists(configDir);
  const bool hadJournal = fs::exists(configDir / "logs");

  auto rec = buildRecorder(nullptr);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  ASSERT_TRUE(*rec);
  EXPECT_EQ(rec->spool()->Dir(), configDir / "logs");
  EXPECT_TRUE(fs::is_directory(configDir / "logs"));
  EXPECT_EQ(rec->shipper(), nullptr);
  auto st = rec->Status(Instant::Now());
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->ShipConfig);

  std::error_code ec;
  if (!hadJournal) fs::remove(configDir / "logs", ec);
  if (!hadConfigDir) fs::remove(configDir, ec);
}

// A clock that never waits: each sleep jumps to the time asked for and is
// noted; the context is cancelled at the `sleeps`-th sleep.
class JumpClock : public TickerClock {
 public:
  JumpClock(CancelSource& stop, int sleeps) : stop_(stop), left_(sleeps) {}
  TimePoint now() override { return now_; }
  bool sleepUntil(const Context& ctx, TimePoint at) override {
    asked.push_back(at - TimePoint{});
    if (at > now_) now_ = at;
    if (--left_ == 0) stop_.cancel();
    return !ctx.done();
  }
  std::vector<std::chrono::nanoseconds> asked;

 private:
  CancelSource& stop_;
  int left_;
  TimePoint now_{};
};

TEST(LogsLoopTest, RotatesAtOnceThenEverySixHours) {
  TempDir dir;
  auto rec = NewRecorder(dir.path(), {}, {});
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  const fs::path old = dir.path() / "events-2000-01-01.jsonl";
  testing::writeFile(old, "{}\n");
  std::ostringstream out;
  CancelSource stop;
  JumpClock clock(stop, 2);
  logsLoop(stop.context(), *rec, log::Logger::ToStream(out), clock);
  EXPECT_FALSE(fs::exists(old));
  using namespace std::chrono_literals;
  EXPECT_THAT(clock.asked, ::testing::ElementsAre(6h, 12h));
  EXPECT_EQ(out.str(), "");
}

TEST(LogsLoopTest, FailedRotationIsOneWarningWithoutTheCause) {
  TempDir dir;
  auto rec = NewRecorder(dir.path() / "logs", {}, {});
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  fs::remove_all(dir.path() / "logs");  // the listing now fails
  std::ostringstream out;
  CancelSource stop;
  JumpClock clock(stop, 1);
  logsLoop(stop.context(), *rec, log::Logger::ToStream(out), clock);
  const std::string logged = out.str();
  EXPECT_THAT(logged, ::testing::EndsWith(" level=WARN msg=\"журнал: ротация не удалась\"\n"));
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}

TEST(LogsLoopTest, AbsentRecorderReturnsAtOnce) {
  CancelSource never;
  JumpClock clock(never, 1);
  logsLoop(never.context(), Recorder(), log::Logger::Discard(), clock);  // would wait for ever otherwise
  EXPECT_TRUE(clock.asked.empty());
}

}  // namespace
}  // namespace brelt::logs
