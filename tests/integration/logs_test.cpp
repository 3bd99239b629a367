// `brelt serve` and journal shipping: a misconfigured logs server stops the
// start; a damaged shipping state does not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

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

  static std::string PathToText(const fs::path& p) { return platform::PathToUtf8(p); }

  std::optional<UserConfig> config_;
};

// A relative journal folder is a refused setting: the watchdog that keeps the
// lock must not stay down for a typo, so the service runs, says which setting
// it refused and why, and ships to the default folder.
TEST_F(ServeShippingTest, RelativeRemoteDirIsRefusedAndTheServiceRuns) {
  ServeOptions opts;
  opts.profile = PathToText(ExampleProfilePath());
  opts.config = &*config_;
  opts.env = {{"DOZURUVI_LOGS_SSH_KEY", PathToText(config_->dir() / "missing-key")},
              {"DOZURUVI_LOGS_REMOTE_DIR", "relative/dir"}};
  ServeProcess srv(opts);
  ASSERT_TRUE(srv.ready()) << srv.Stderr();
  const std::string err = srv.StderrWith("настройка не принята");
  EXPECT_THAT(err, HasSubstr("настройка DOZURUVI_LOGS_REMOTE_DIR (окружение) отклонена: нужен полный путь на "
                             "сервере (с «/» в начале), а не \\\"relative/dir\\\"\""));
}

// A damaged shipping state keeps neither the service nor its watchdog from
// running: the journal loop's first pass sets the file aside beside itself
// and says so, with the file's name, in the log and in the journal.
TEST_F(ServeShippingTest, DamagedShippingStateIsSetAsideAndTheServiceRuns) {
  const std::string damaged = "{\"sent\": {";
  WriteFile(config_->dir() / "logs" / "shipped.json", damaged);
  ServeOptions opts;
  opts.profile = PathToText(ExampleProfilePath());
  opts.config = &*config_;
  opts.env = {{"DOZURUVI_LOGS_SSH_KEY", PathToText(config_->dir() / "missing-key")}};
  ServeProcess srv(opts);
  ASSERT_TRUE(srv.ready()) << srv.Stderr();

  const std::string note = "журнал: состояние досыла повреждено, файл отложен в сторону, досыл начат заново";
  const std::string err = srv.StderrWith(note);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(config_->dir() / "logs")) {
    if (PathToText(e.path().filename()).starts_with("shipped.json.damaged-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u) << err;
  EXPECT_EQ(ReadText(aside[0]), damaged);
  EXPECT_THAT(err, HasSubstr("level=WARN msg=\"" + note + "\" file="));
  EXPECT_THAT(err, HasSubstr(PathToText(aside[0].filename()) + " err=\"logs: состояние досыла повреждено: "));
  std::string journal;
  for (const auto& e : fs::directory_iterator(config_->dir() / "logs")) {
    if (PathToText(e.path().filename()).starts_with("events-")) journal += ReadText(e.path());
  }
  EXPECT_THAT(journal, HasSubstr("\"kind\":\"error\",\"msg\":\"" + note + "\",\"fields\":{\"file\":\"" +
                                 PathToText(aside[0].filename()) + "\""));

  // The watchdog asks for the lock's state right at the start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto askedStatus = [&] {
    for (const std::string& call : srv.desktop().calls()) {
      if (call.starts_with("powershell\t") && call.ends_with("\tstatus")) return true;
    }
    return false;
  };
  while (!askedStatus() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(askedStatus()) << ::testing::PrintToString(srv.desktop().calls());
  auto status = srv.Request("GET", "/api/v1/logs-status");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->status, 200);
  EXPECT_THAT(status->body, HasSubstr("\"ship_configured\":true"));
}

}  // namespace
}  // namespace brelt::testing
