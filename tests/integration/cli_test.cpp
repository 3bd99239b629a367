// The command line as a user meets it: recognised sub-commands, the usage
// line, exit codes and failure prefixes.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"

#include "harness.h"

namespace brelt::testing {
namespace {

const std::string kUsageLine =
    "использование: brelt version | brelt platform | brelt check-config <client.json> | brelt serve [client.json] | "
    "brelt window [--print] | brelt heal [client.json] | brelt install-watchdog | brelt uninstall-watchdog | "
    "brelt unprotect | brelt keygen [--priv-out f] [--pub-out f] | brelt sign --key <privkey> --op <op> [--arg "
    "k=v]... [--ttl 5m] | brelt sign-update --key <privkey> --version x.y.z --stage canary|fleet --binary <файл> "
    "[--platform os/arch] [--url ...] [--allow-downgrade] | brelt apply-update --manifest <файл> --binary <файл> "
    "[--role canary|fleet] [--target <путь>] | brelt rollback-update [--target <путь>] | brelt onboard --client "
    "<client.json> --brelt-binary <файл> --web-root <каталог> [--box-root ...] [--ssh-host ...]\n";

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, PrintsUsageAndExits2) {
  Outcome o = RunBrelt(GetParam().args);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, kUsageLine);
  EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, UsageTest,
    ::testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"Unknown", {"frobnicate"}},
                      UsageCase{"VersionWithArgument", {"version", "x"}},
                      UsageCase{"PlatformWithArgument", {"platform", "x"}},
                      UsageCase{"CapitalisedVersion", {"Version"}},
                      UsageCase{"CapitalisedCheckConfig", {"Check-config", "a.json"}},
                      UsageCase{"CheckConfigWithoutPath", {"check-config"}},
                      UsageCase{"CheckConfigWithTwoPaths", {"check-config", "a.json", "b.json"}},
                      UsageCase{"InstallWatchdogWithArgument", {"install-watchdog", "x"}},
                      UsageCase{"UninstallWatchdogWithArgument", {"uninstall-watchdog", "x"}},
                      UsageCase{"EmptyName", {""}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST(CliTest, VersionAndPlatform) {
  Outcome v = RunBrelt({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "0.0.1\n");
  EXPECT_EQ(v.err, "");

  Outcome p = RunBrelt({"platform"});
  EXPECT_EQ(p.code, 0);
  EXPECT_EQ(p.out, "windows\n");
}

TEST(CliTest, CheckConfigAcceptsTheExampleProfile) {
  Outcome o = RunBrelt({"check-config", platform::PathToUtf8(SourceDir() / "examples" / "client.json")});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.rfind("ok: клиент ", 0), 0u) << o.out;
}

TEST(CliTest, CheckConfigReportsEveryProblemWithThePrefix) {
  TempDir dir;
  auto path = dir.path() / "bad.json";
  std::ofstream(path, std::ios::binary) << (R"({"schema_version":1,"brand":{"name":"B","client_name":"C"},"server":{"address":"a","port":70000},)"
             R"("keys":{"vless_uuid":"123e4567-e89b-12d3-a456-426614174000","reality_public_key":"k",)"
             R"("reality_short_id":"s","update_signing_public_key":"u"},)"
             R"("logs_server":{"host":"h","port":22,"ssh_user":"u"}})");
  Outcome o = RunBrelt({"check-config", platform::PathToUtf8(path)});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "ОШИБКА: схема клиента не прошла проверку: обязательное поле отсутствует: client_id\n"
            "обязательное поле отсутствует: domain\n"
            "поле server.port: порт вне 1..65535: 70000\n");
}

TEST(CliTest, CheckConfigMissingFile) {
  TempDir dir;
  Outcome o = RunBrelt({"check-config", platform::PathToUtf8(dir.path() / platform::Utf8ToPath("нет.json"))});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind("ОШИБКА: схема клиента: ", 0), 0u) << o.err;
}

}  // namespace
}  // namespace brelt::testing
