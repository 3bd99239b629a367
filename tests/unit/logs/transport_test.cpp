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

SSHConfig validConfig() {
  SSHConfig cfg;
  cfg.Host = "logs.example.net";
  cfg.Port = 2222;
  cfg.User = "shipper";
  cfg.KeyPath = "/keys/logs-ssh-key";
  cfg.KnownHostsPath = "";
  cfg.RemoteDir = "/var/lib/vpn-brelt-logs/CLIENT";
  cfg.RetentionDays = 30;
  return cfg;
}

TEST(NewSSHTransportTest, RefusesEachBadSettingInOrder) {
  struct Case {
    const char* name;
    void (*change)(SSHConfig&);
    const char* want;
  };
  const Case cases[] = {
      {"no host, no user", [](SSHConfig& c) { c.Host.clear(), c.User.clear(); },
       "logs/ssh: пустой host сервера логов"},
      {"no user", [](SSHConfig& c) { c.User.clear(); }, "logs/ssh: пустой ssh_user сервера логов"},
      {"port 0", [](SSHConfig& c) { c.Port = 0; }, "logs/ssh: порт вне 1..65535: 0"},
      {"port 65536", [](SSHConfig& c) { c.Port = 65536; }, "logs/ssh: порт вне 1..65535: 65536"},
      {"no key", [](SSHConfig& c) { c.KeyPath.clear(), c.RemoteDir.clear(); },
       "logs/ssh: не задан путь к SSH-ключу (досыл только по ключу, не по паролю)"},
      {"relative folder", [](SSHConfig& c) { c.RemoteDir = "logs/\"x\""; },
       R"(logs/ssh: RemoteDir должен быть абсолютным путём, получено "logs/\"x\"")"},
      {"empty folder", [](SSHConfig& c) { c.RemoteDir.clear(); },
       R"(logs/ssh: RemoteDir должен быть абсолютным путём, получено "")"},
      {"host read as an option", [](SSHConfig& c) { c.Host = "-oProxyCommand=x"; },
       R"(logs/ssh: недопустимое имя сервера "-oProxyCommand=x")"},
  };
  for (const Case& c : cases) {
    SSHConfig cfg = validConfig();
    c.change(cfg);
    EXPECT_THAT(NewSSHTransport(cfg), FailsWithMessage(c.want)) << c.name;
  }
  EXPECT_THAT(NewSSHTransport(validConfig()), IsOk());
}

TEST(SSHTransportTest, OptionsAreKeyOnlyThenTheHostKeyPin) {
  TempDir dir;
  SSHConfig cfg = validConfig();
  cfg.KnownHostsPath = dir / "known_hosts";
  auto tr = NewSSHTransport(cfg);
  ASSERT_THAT(tr, IsOk());
  const std::string kh = "UserKnownHostsFile=" + cfg.KnownHostsPath.string();
  EXPECT_THAT((*tr)->baseOpts(),
              ElementsAre("-o", "BatchMode=yes", "-o", "PasswordAuthentication=no", "-o",
                          "KbdInteractiveAuthentication=no", "-o", "PubkeyAuthentication=yes", "-o",
                          "IdentitiesOnly=yes", "-o", "ConnectTimeout=10", "-i", "/keys/logs-ssh-key", "-o",
                          "StrictHostKeyChecking=accept-new", "-o", kh));
  ::brelt::testing::WriteFile(cfg.KnownHostsPath, "[logs.example.net]:2222 ssh-ed25519 AAAA\n");
  cfg.ConnectTimeout = 3;
  tr = NewSSHTransport(cfg);
  ASSERT_THAT(tr, IsOk());
  auto opts = (*tr)->baseOpts();
  EXPECT_EQ(opts[11], "ConnectTimeout=3");
  EXPECT_THAT(std::vector<std::string>(opts.end() - 4, opts.end()),
              ElementsAre("-o", "StrictHostKeyChecking=yes", "-o", kh));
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
    SSHConfig cfg = validConfig();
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
