#include "logs/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace brelt::logs {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;
using ::brelt::testing::TempDir;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

SSHTarget validConfig() {
  SSHTarget cfg;
  cfg.Server = {.Host = "logs.example.net", .Port = 2222, .User = "shipper", .KeyPath = "/keys/logs-ssh-key"};
  cfg.RemoteDir = "/var/lib/vpn-brelt-logs/CLIENT";
  cfg.RetentionDays = 30;
  return cfg;
}

// The endpoint's one validation under this module's prefix, then the folder.
TEST(NewSSHTransportTest, RefusesEachBadSettingInOrder) {
  struct Case {
    const char* name;
    void (*change)(SSHTarget&);
    const char* want;
  };
  const Case cases[] = {
      {"no host, no user", [](SSHTarget& c) { c.Server.Host.clear(), c.Server.User.clear(); },
       "logs/ssh: не задан адрес сервера"},
      {"no user", [](SSHTarget& c) { c.Server.User.clear(); }, "logs/ssh: не задан пользователь ssh"},
      {"port 0", [](SSHTarget& c) { c.Server.Port = 0; }, "logs/ssh: порт ssh вне 1..65535: 0"},
      {"port 65536", [](SSHTarget& c) { c.Server.Port = 65536; }, "logs/ssh: порт ssh вне 1..65535: 65536"},
      {"no key", [](SSHTarget& c) { c.Server.KeyPath.clear(), c.RemoteDir.clear(); },
       "logs/ssh: не задан SSH-ключ (вход только по ключу)"},
      {"relative folder", [](SSHTarget& c) { c.RemoteDir = "logs/\"x\""; },
       R"(logs/ssh: RemoteDir должен быть абсолютным путём, получено "logs/\"x\"")"},
      {"empty folder", [](SSHTarget& c) { c.RemoteDir.clear(); },
       R"(logs/ssh: RemoteDir должен быть абсолютным путём, получено "")"},
      {"host read as an option", [](SSHTarget& c) { c.Server.Host = "-oProxyCommand=x"; },
       "logs/ssh: адрес сервера \"-oProxyCommand=x\" не может начинаться с «-»"},
  };
  for (const Case& c : cases) {
    SSHTarget cfg = validConfig();
    c.change(cfg);
    EXPECT_THAT(NewSSHTransport(cfg), FailsWithMessage(c.want)) << c.name;
  }
  EXPECT_THAT(NewSSHTransport(validConfig()), IsOk());
}

TEST(SSHTransportTest, TheLogsServersPinIsInsistedOnOnceItExists) {
  TempDir dir;
  SSHTarget cfg = validConfig();
  cfg.Server.KnownHostsPath = dir / "known_hosts";
  auto tr = NewSSHTransport(cfg);
  ASSERT_THAT(tr, IsOk());
  const std::string kh = "UserKnownHostsFile=" + cfg.Server.KnownHostsPath.string();
  EXPECT_THAT((*tr)->baseOpts(), ::testing::IsSupersetOf(std::vector<std::string>{
                                     "StrictHostKeyChecking=accept-new", kh, "-i", "/keys/logs-ssh-key",
                                     "HashKnownHosts=no"}));
  ::brelt::testing::WriteFile(cfg.Server.KnownHostsPath, "[logs.example.net]:2222 ssh-ed25519 AAAA\n");
  EXPECT_THAT((*tr)->baseOpts(),
              ::testing::IsSupersetOf(std::vector<std::string>{"StrictHostKeyChecking=yes", kh}));
}

// Records every tool run and answers from a script.
struct RecordingRunner {
  std::vector<platform::ProcessSpec> runs;
  std::function<Result<platform::ProcessResult>(const platform::ProcessSpec&)> answer =
      [](const platform::ProcessSpec&) -> Result<platform::ProcessResult> { return platform::ProcessResult{}; };

  ToolRunner fn() {
    return [this](const Context&, const platform::ProcessSpec& spec) {
      runs.push_back(spec);
      return answer(spec);
    };
  }
};

TEST(SSHTransportTest, SendRunsOneSshThenOneScpWithTheFilesInTheGivenOrder) {
  RecordingRunner runner;
  auto tr = NewSSHTransport(validConfig(), runner.fn());
  ASSERT_THAT(tr, IsOk());
  const auto opts = (*tr)->baseOpts();
  ASSERT_THAT((*tr)->Send(Context::Background(), {"/j/events-2025-01-01.jsonl", "/j/events-2025-01-02.jsonl"}),
              IsOk());
  ASSERT_EQ(runner.runs.size(), 2u);

  std::vector<std::string> ssh = opts;
  ssh.insert(ssh.end(), {"-p", "2222", "shipper@logs.example.net",
                         "mkdir -p '/var/lib/vpn-brelt-logs/CLIENT' && find '/var/lib/vpn-brelt-logs/CLIENT' "
                         "-type f -name 'events-*.jsonl' -mtime +30 -delete"});
  EXPECT_EQ(runner.runs[0].program, "ssh");
  EXPECT_EQ(runner.runs[0].args, ssh);

  std::vector<std::string> scp = opts;
  scp.insert(scp.end(), {"-P", "2222", "/j/events-2025-01-01.jsonl", "/j/events-2025-01-02.jsonl",
                         "shipper@logs.example.net:/var/lib/vpn-brelt-logs/CLIENT/"});
  EXPECT_EQ(runner.runs[1].program, "scp");
  EXPECT_EQ(runner.runs[1].args, scp);
}

TEST(SSHTransportTest, RemoteCommandQuotesTheFolderAndDropsFindWithoutRetention) {
  struct Case {
    std::string dir;
    int retention;
    std::string want;
  };
  const Case cases[] = {
      {"/srv/logs", 0, "mkdir -p '/srv/logs'"},
      {"/srv/logs", -1, "mkdir -p '/srv/logs'"},
      {"/srv/o'brien $(x)", 7,
       "mkdir -p '/srv/o'\\''brien $(x)' && find '/srv/o'\\''brien $(x)' -type f -name 'events-*.jsonl' -mtime +7 "
       "-delete"},
  };
  for (const Case& c : cases) {
    SSHTarget cfg = validConfig();
    cfg.RemoteDir = c.dir;
    cfg.RetentionDays = c.retention;
    auto tr = NewSSHTransport(cfg);
    ASSERT_THAT(tr, IsOk());
    EXPECT_EQ((*tr)->remoteCommand(), c.want) << c.dir;
  }
}

TEST(SSHTransportTest, FailedRunNamesTheToolAndKeepsTheCause) {
  RecordingRunner runner;
  auto tr = NewSSHTransport(validConfig(), runner.fn());
  ASSERT_THAT(tr, IsOk());
  runner.answer = [](const platform::ProcessSpec& spec) -> Result<platform::ProcessResult> {
    if (spec.program == "ssh") return platform::ProcessResult{};
    return Fail("lost connection");
  };
  EXPECT_THAT((*tr)->Send(Context::Background(), {"/j/events-2025-01-01.jsonl"}),
              FailsWithMessage("logs/ssh: scp не удался: lost connection"));

  runner.runs.clear();
  runner.answer = [](const platform::ProcessSpec&) -> Result<platform::ProcessResult> {
    return Fail(Error::wrap("запуск ssh", ErrCanceled));
  };
  auto st = (*tr)->Send(Context::Background(), {"/j/events-2025-01-01.jsonl"});
  EXPECT_THAT(st, FailsWith(ErrCanceled));
  EXPECT_THAT(st, FailsWithMessage("logs/ssh: ssh не удался: запуск ssh: операция отменена"));
  EXPECT_EQ(runner.runs.size(), 1u) << "no scp after a failed ssh";

  runner.runs.clear();
  EXPECT_THAT((*tr)->Send(Context::Background(), {}), IsOk());
  EXPECT_TRUE(runner.runs.empty());
}

}  // namespace
}  // namespace brelt::logs
