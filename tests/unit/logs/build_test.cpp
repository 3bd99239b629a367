/*
 * Tests how the event journal is put together and run: where the SSH key is found, when shipping
 * is configured, where the journal lives, and what the background loop does over time. The loop
 * tests replace time with JumpClock, which jumps to each wake-up and cancels the context after a
 * set number of waits, so twelve hours pass at once. ClockedShipper stands in for the remote side
 * and notes the clock at each pass. The later tests build the configuration from the example
 * profile, a key file and environment values.
 */
#include "logs/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "platform/paths.h"
#include "schema/client.h"
#include "support/support.h"
#include "unit/logs/test_util.h"

namespace brelt::logs {
namespace {

using ::brelt::testing::IsOk;
using ::brelt::testing::ScopedEnv;
using ::brelt::testing::TempDir;
namespace fs = std::filesystem;

// A key named by the setting counts only while the file exists; otherwise the config folder's key
// is tried, and with neither the result is nullopt.
TEST(LogsSSHKeyPathTest, SettingFirstThenConfigFolder) {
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
      {"setting names an existing key", envKey.string(), true, true, envKey},
      {"setting names a missing key: config folder", envKey.string(), false, true, configKey},
      {"setting empty: config folder", "", true, true, configKey},
      {"setting unset: config folder", std::nullopt, true, true, configKey},
      {"nothing found", envKey.string(), false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so both files are removed before each case puts back the ones it
    // needs.
    fs::remove(envKey);
    fs::remove(configKey);
    if (c.envKeyExists) ::brelt::testing::WriteFile(envKey, "key");
    if (c.configKeyExists) ::brelt::testing::WriteFile(configKey, "key");
    EXPECT_EQ(logsSSHKeyPath(dir.path(), c.env.value_or("")), c.want) << c.name;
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
  // Noted before buildRecorder creates anything, so that the cleanup removes only what this test
  // added. On Windows the folder is not the temporary one.
  const bool hadConfigDir = fs::exists(configDir);
  const bool hadJournal = fs::exists(configDir / "logs");

  // Without a profile there is a journal but no shipper, and Status reports shipping as not
  // configured.
  auto rec = buildRecorder(nullptr);
  ASSERT_THAT(rec, IsOk());
  ASSERT_TRUE(*rec);
  EXPECT_EQ(rec->spool()->Dir(), configDir / "logs");
  EXPECT_TRUE(fs::is_directory(configDir / "logs"));
  EXPECT_EQ(rec->shipper(), nullptr);
  auto st = rec->Status(Instant::Now());
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->ShipConfig);

  std::error_code ec;
  // fs::remove deletes a folder only if it is empty, and the error code swallows the refusal, so a
  // folder with content stays.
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
    // The clock starts at TimePoint{}, so the noted values are simply the time since the start of
    // the test.
    asked.push_back(at - TimePoint{});
    if (at > now_) now_ = at;
    // The last wait is noted and moves the clock like the others, but returns false because the
    // context is cancelled by then. The number of waits given to the constructor thus bounds the
    // run.
    if (--left_ == 0) stop_.cancel();
    return !ctx.done();
  }
  std::vector<std::chrono::nanoseconds> asked;

 private:
  CancelSource& stop_;
  int left_;
  TimePoint now_{};
};

// Notes the clock's time at every pass it sees: shipping passes, and
// rotations through the forgetMissing that follows each local rotation.
class ClockedShipper : public Shipper {
 public:
  explicit ClockedShipper(TickerClock& clock) : clock_(clock) {}
  Outcome ShipPending(const Context& ctx) override {
    // The time is noted before onShip runs, and onShip before the result is returned, so a hook
    // can cancel the context in the middle of a pass.
    ships.push_back(clock_.now() - TickerClock::TimePoint{});
    if (onShip) onShip();
    if (failWith) return {0, *failWith};
    return {};
  }
  ::brelt::Status forgetMissing() override {
    rotations.push_back(clock_.now() - TickerClock::TimePoint{});
    return Ok();
  }
  Instant LastShipped() override { return {}; }
  Result<int64_t> PendingCount() override { return 0; }

  std::vector<std::chrono::nanoseconds> ships, rotations;
  std::optional<Error> failWith;
  std::function<void()> onShip;

 private:
  TickerClock& clock_;
};

// The first pass comes before the first wait, so 146 waits mean 146 shipments, at 0, 5, ... 725
// minutes. Six hours are 72 steps of five minutes, so rotations fall on steps 0, 72 and 144.
TEST(LogsLoopTest, RotatesAndShipsAtOnceThenShipsEveryFiveMinutesAndRotatesEverySixHours) {
  using namespace std::chrono_literals;
  TempDir dir;
  CancelSource stop;
  JumpClock clock(stop, 146);  // the 146th wait, at 12 h 10 min, ends the loop
  auto ship = std::make_shared<ClockedShipper>(clock);
  // The factory returns the shipper the test already holds, so its notes can be read after the
  // loop ends.
  auto rec = NewRecorder(dir.path(), {}, [&](const std::shared_ptr<Spool>&) -> Result<std::shared_ptr<Shipper>> {
    return ship;
  });
  ASSERT_THAT(rec, IsOk());
  // A journal file dated long ago shows that the rotation really deletes from disk and does not
  // merely call the shipper.
  const fs::path old = dir.path() / "events-2000-01-01.jsonl";
  ::brelt::testing::WriteFile(old, "{}\n");
  std::ostringstream out;
  logsLoop(stop.context(), *rec, log::Logger::ToStream(out), clock);

  EXPECT_FALSE(fs::exists(old));
  EXPECT_THAT(ship->rotations, ::testing::ElementsAre(0h, 6h, 12h));
  ASSERT_EQ(ship->ships.size(), 146u);
  for (size_t i = 0; i < ship->ships.size(); ++i) EXPECT_EQ(ship->ships[i], i * 5min) << i;
  ASSERT_EQ(clock.asked.size(), 146u);
  EXPECT_EQ(clock.asked.front(), 5min);
  // The last wait asks for 730 minutes. Wake-ups stay on exact multiples of five minutes from the
  // start.
  EXPECT_EQ(clock.asked.back(), 146 * 5min);
  EXPECT_EQ(out.str(), "");
}

TEST(LogsLoopTest, FailedShipmentIsOneInfoWithoutTheCause) {
  TempDir dir;
  CancelSource stop;
  JumpClock clock(stop, 2);
  auto ship = std::make_shared<ClockedShipper>(clock);
  // The cause at the end of this text is a marker: the log may say that shipping was put off, but
  // must not repeat the error.
  ship->failWith = Error("logs: досыл не удался (сервер недоступен?), копим дальше: секретная причина");
  auto rec = NewRecorder(dir.path(), {}, [&](const std::shared_ptr<Spool>&) -> Result<std::shared_ptr<Shipper>> {
    return ship;
  });
  ASSERT_THAT(rec, IsOk());
  std::ostringstream out;
  logsLoop(stop.context(), *rec, log::Logger::ToStream(out), clock);
  const std::string logged = out.str();
  EXPECT_EQ(ship->ships.size(), 2u);
  // One line for each of the two failed passes; the first failure does not end the loop.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2);
  EXPECT_THAT(logged, ::testing::EndsWith(" level=INFO msg=\"журнал: досыл отложен (сервер недоступен?)\"\n"));
  EXPECT_THAT(logged, ::testing::Not(::testing::HasSubstr("причина")));
}

TEST(LogsLoopTest, ShipmentCutShortByTheStopLogsNothing) {
  TempDir dir;
  CancelSource stop;
  JumpClock clock(stop, 1);
  auto ship = std::make_shared<ClockedShipper>(clock);
  ship->failWith = Error::wrap("logs: досыл не удался (сервер недоступен?), копим дальше", ErrCanceled);
  // By the time the error reaches the loop the context is already cancelled, and the error itself
  // wraps ErrCanceled. A stop is not a failed shipment, so nothing may be logged.
  ship->onShip = [&] { stop.cancel(); };  // the service stops while the first pass runs
  auto rec = NewRecorder(dir.path(), {}, [&](const std::shared_ptr<Spool>&) -> Result<std::shared_ptr<Shipper>> {
    return ship;
  });
  ASSERT_THAT(rec, IsOk());
  std::ostringstream out;
  logsLoop(stop.context(), *rec, log::Logger::ToStream(out), clock);
  EXPECT_EQ(ship->ships.size(), 1u);
  EXPECT_EQ(out.str(), "");
}

TEST(LogsLoopTest, FailedRotationIsOneWarningWithoutTheCause) {
  TempDir dir;
  // No shipper is given, so the single line in the log can only come from the rotation.
  auto rec = NewRecorder(dir.path() / "logs", {}, {});
  ASSERT_THAT(rec, IsOk());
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
  // If the loop did run, the clock would cancel the context at its first sleep, and the entry in
  // asked would fail the check below.
  logsLoop(never.context(), Recorder(), log::Logger::Discard(), clock);  // would wait for ever otherwise
  EXPECT_TRUE(clock.asked.empty());
}

}  // namespace
}  // namespace brelt::logs

namespace brelt::logs {
namespace {

using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::FailsWithSubstr;
using ::brelt::testing::IsOk;
namespace fs = std::filesystem;

class ShippingConfigTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so client_ is always a loaded profile
  // there.
  void SetUp() override {
    auto loaded = schema::Load(::brelt::testing::ExampleProfilePath());
    ASSERT_THAT(loaded, IsOk());
    client_ = *loaded;
  }
  fs::path configDir() const { return dir_ / "vpn-brelt"; }
  void writeKey(const fs::path& p) { ::brelt::testing::WriteFile(p, "key"); }

  ::brelt::testing::TempDir dir_;
  schema::Client client_;
};

// Shipping needs both a profile and a key that exists. A setting that names a missing file does
// not count as a key, and a key in the config folder does not help without a profile.
TEST_F(ShippingConfigTest, NoneWithoutProfileOrKey) {
  EXPECT_FALSE(shippingConfig(nullptr, configDir(), {}).has_value());
  EXPECT_FALSE(shippingConfig(&client_, configDir(), {}).has_value());
  EXPECT_FALSE(shippingConfig(&client_, configDir(), {.SSHKey = (dir_ / "missing").string(), .RemoteDir = {}}));
  writeKey(configDir() / "logs-ssh-key");
  EXPECT_FALSE(shippingConfig(nullptr, configDir(), {}).has_value());
}

TEST_F(ShippingConfigTest, FromTheProfileTheKeyAndTheEnvironment) {
  writeKey(configDir() / "logs-ssh-key");
  auto cfg = shippingConfig(&client_, configDir(), {});
  ASSERT_TRUE(cfg.has_value());
  // Compared with the loaded profile and not with literals, so the example profile can change
  // without breaking this test.
  EXPECT_EQ(cfg->Host, client_.LogsServer.Host);
  EXPECT_EQ(cfg->Port, client_.LogsServer.Port);
  EXPECT_EQ(cfg->User, client_.LogsServer.SSHUser);
  EXPECT_EQ(cfg->KeyPath, configDir() / "logs-ssh-key");
  EXPECT_EQ(cfg->KnownHostsPath, configDir() / "known_hosts");
  EXPECT_EQ(cfg->RemoteDir, "/var/lib/vpn-brelt-logs/" + client_.ClientID);
  EXPECT_EQ(cfg->RetentionDays, 30);
  EXPECT_EQ(cfg->ConnectTimeout, 0);

  // A key named by the environment wins while it exists; a missing one falls
  // back to the per-user folder's.
  const fs::path envKey = dir_ / "env-key";
  cfg = shippingConfig(&client_, configDir(), {.SSHKey = envKey.string(), .RemoteDir = "/srv/logs"});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->KeyPath, configDir() / "logs-ssh-key");
  EXPECT_EQ(cfg->RemoteDir, "/srv/logs");
  // The config folder's key is still there, so the next call shows that the environment's key
  // takes precedence once its file exists.
  writeKey(envKey);
  cfg = shippingConfig(&client_, configDir(), {.SSHKey = envKey.string(), .RemoteDir = ""});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->KeyPath, envKey);
}

// A misconfigured logs server stops the start; a damaged state file does
// not (the first pass sets it aside).
TEST_F(ShippingConfigTest, BuildRecorderRefusesARelativeRemoteDirButNotADamagedState) {
  // The order matters: with no key there is no shipping configuration, so the relative folder is
  // not looked at. Once the key is written, the same call fails.
  EXPECT_THAT(buildRecorderIn(&client_, configDir(), {.SSHKey = {}, .RemoteDir = "relative/dir"}), IsOk())
      << "without a key there is no shipping to refuse";
  writeKey(configDir() / "logs-ssh-key");
  EXPECT_THAT(buildRecorderIn(&client_, configDir(), {.SSHKey = {}, .RemoteDir = "relative/dir"}),
              FailsWithMessage(R"(logs/ssh: RemoteDir должен быть абсолютным путём, получено "relative/dir")"));

  auto rec = buildRecorderIn(&client_, configDir(), {});
  ASSERT_THAT(rec, IsOk());
  ASSERT_NE(rec->shipper(), nullptr);
  EXPECT_EQ(rec->spool()->Dir(), configDir() / "logs");
  auto st = rec->Status(Instant::Now());
  ASSERT_THAT(st, IsOk());
  EXPECT_TRUE(st->ShipConfig);
  // Nothing has been shipped from this new journal yet, and Status reports that as stale.
  EXPECT_TRUE(st->Stale);

  ::brelt::testing::WriteFile(configDir() / "logs" / "shipped.json", "{\"sent\": [");
  // The state file now holds JSON that breaks off inside an array. Building must still succeed and
  // give a shipper.
  rec = buildRecorderIn(&client_, configDir(), {});
  ASSERT_THAT(rec, IsOk());
  EXPECT_NE(rec->shipper(), nullptr);
}

}  // namespace
}  // namespace brelt::logs
