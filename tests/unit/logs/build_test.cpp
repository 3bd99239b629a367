#include "logs/build.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brelt::logs
