// `brelt serve` refuses to start when journal shipping is misconfigured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"
#include "platform/paths.h"
#include "serve_harness.h"

namespace brelt::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class ServeShippingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.emplace();
    if (!config_->unavailable().empty()) GTEST_SKIP() << config_->unavailable();
    // Only the per-user folder's key: the one named by the environment is
    // missing, so the lookup must fall back to it for shipping to exist.
    WriteFile(config_->dir() / "logs-ssh-key", "key");
  }

  Outcome serve(const std::string& remoteDir) {
    EnvList env = config_->env();
    env.emplace_back("DOZURUVI_LOGS_SSH_KEY", PathToText(config_->dir() / "missing-key"));
    env.emplace_back("DOZURUVI_LOGS_REMOTE_DIR", remoteDir);
    return RunBrelt({"serve", PathToText(ExampleProfilePath())}, env);
  }

  static std::string PathToText(const fs::path& p) { return platform::PathToUtf8(p); }

  std::optional<UserConfig> config_;
};

TEST_F(ServeShippingTest, RelativeRemoteDirStopsTheStart) {
  Outcome out = serve("relative/dir");
  EXPECT_EQ(out.code, 1);
  EXPECT_THAT(out.err,
              HasSubstr("ОШИБКА: logs/ssh: RemoteDir должен быть абсолютным путём, получено \"relative/dir\"\n"));
}

TEST_F(ServeShippingTest, DamagedShippingStateStopsTheStart) {
  WriteFile(config_->dir() / "logs" / "shipped.json", "{\"sent\": {");
  Outcome out = serve("");
  EXPECT_EQ(out.code, 1);
  EXPECT_THAT(out.err, HasSubstr("ОШИБКА: logs: состояние досыла повреждено: "));
}

}  // namespace
}  // namespace brelt::testing
