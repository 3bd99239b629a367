/*
 * Checks how a client profile, environment settings and a configuration folder are combined into a
 * device manager that works over SSH. buildDevices has three outcomes: a manager, a null pointer
 * when something needed is not configured, and an error when a value is given but unacceptable.
 * Nothing here connects to a host; the tests only read back the resulting configuration.
 */
#include "device/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/ssh_remote.h"
#include "platform/paths.h"
#include "schema/client.h"
#include "support/support.h"

namespace brelt::device {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::ExampleProfilePath;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::ScopedEnv;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;

class BuildDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = schema::Load(ExampleProfilePath());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client = *c;
  }
  // Null can mean either "not configured" or a failure already recorded by the expectation, so
  // callers assert on the pointer before using it.
  std::shared_ptr<Manager> build(const DeviceEnv& env) {
    auto m = buildDevices(&client, env, configDir.path());
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m.value_or(nullptr);
  }
  // Requires a manager whose Remote is an SSHRemote, since the cast gives null for another type.
  // The result must not be used after the manager is gone.
  static const SSHConfig& ssh(const Manager& m) {
    return std::dynamic_pointer_cast<SSHRemote>(m.config().Remote)->config();
  }

  schema::Client client;
  TempDir configDir;
  // The journal's key lookup reads this variable; it must not leak in.
  ScopedEnv noLogsKey{"DOZURUVI_LOGS_SSH_KEY", std::nullopt};
};

TEST_F(BuildDevicesTest, NotConfiguredGivesNone) {
  // With a key in place, the first three refusals below must come from the missing profile,
  // settings or folder, not from a missing key.
  WriteFile(configDir / "device-ssh-key", "k");
  DeviceEnv env{.Root = "/root/drumla-x", .SSHKey = {}, .SSHUser = {}, .BoxHome = {}, .Slug = {}};
  EXPECT_EQ(buildDevices(nullptr, env, configDir.path()).value(), nullptr);
  EXPECT_EQ(buildDevices(&client, DeviceEnv{}, configDir.path()).value(), nullptr);
  EXPECT_EQ(buildDevices(&client, env, std::nullopt).value(), nullptr);
  TempDir empty;
  EXPECT_EQ(buildDevices(&client, env, empty.path()).value(), nullptr) << "no key anywhere";
}

TEST_F(BuildDevicesTest, DefaultsFromTheProfile) {
  WriteFile(configDir / "device-ssh-key", "k");
  // Both key files exist, so the KeyPath check below shows that the device key is preferred.
  WriteFile(configDir / "logs-ssh-key", "k");
  auto m = build(DeviceEnv{.Root = "/root/drumla-ivanov-family", .SSHKey = {}, .SSHUser = {}, .BoxHome = {}, .Slug = {}});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->config().BoxHome, "/root/drumla-ivanov-family/development/drumla");
  EXPECT_EQ(m->config().Root, "/root/drumla-ivanov-family");
  EXPECT_EQ(m->config().Slug, "ivanov-family");
  const SSHConfig& s = ssh(*m);
  EXPECT_EQ(s.Host, "logs.corvanta.example");
  EXPECT_EQ(s.Port, 22);
  EXPECT_EQ(s.User, "brelt-ivanov");
  EXPECT_EQ(s.KeyPath, platform::PathToUtf8(configDir / "device-ssh-key"));
  // The test never creates known_hosts, so building must not depend on the file being there.
  EXPECT_EQ(s.KnownHostsPath, platform::PathToUtf8(configDir / "known_hosts"));
  EXPECT_EQ(s.ConnectTimeout, 10);
}

TEST_F(BuildDevicesTest, KeyFallsBackToTheJournalKey) {
  WriteFile(configDir / "logs-ssh-key", "k");
  DeviceEnv env{.Root = "/r", .SSHKey = {}, .SSHUser = {}, .BoxHome = {}, .Slug = {}};
  auto m = build(env);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ssh(*m).KeyPath, platform::PathToUtf8(configDir / "logs-ssh-key"));

  // The journal's key setting, handed in with the others.
  TempDir other;
  WriteFile(other / "journal-key", "k");
  env.LogsSSHKey = platform::PathToUtf8(other / "journal-key");
  // logs-ssh-key is still in the configuration folder, so this also shows that the explicit
  // setting wins over the file.
  m = build(env);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ssh(*m).KeyPath, platform::PathToUtf8(other / "journal-key"));
}

TEST_F(BuildDevicesTest, EnvironmentOverrides) {
  // The configuration folder is empty and the test creates no key at /keys/dev: an explicit path
  // is taken as given.
  auto m = build(DeviceEnv{.Root = "/srv/dr", .SSHKey = "/keys/dev", .SSHUser = "admin", .BoxHome = "/opt/drumla",
                           .Slug = "other-1"});
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->config().BoxHome, "/opt/drumla");
  EXPECT_EQ(m->config().Slug, "other-1");
  EXPECT_EQ(ssh(*m).User, "admin");
  EXPECT_EQ(ssh(*m).KeyPath, "/keys/dev");
  // The trailing space lets the prefix stand directly before a command; -n makes sudo fail instead
  // of asking for a password.
  EXPECT_EQ(std::dynamic_pointer_cast<SSHRemote>(m->config().Remote)->privilege(), "sudo -n ");
}

TEST_F(BuildDevicesTest, RefusedValuesAreErrors) {
  // Valid as it stands, with a key path so that the result is not simply null. Each case spoils
  // one field, and it is restored before the next so that the earlier error cannot hide the later
  // one.
  DeviceEnv env{.Root = "/r", .SSHKey = "/k", .SSHUser = {}, .BoxHome = {}, .Slug = {}};
  env.Slug = "Bad_Slug";
  EXPECT_THAT(buildDevices(&client, env, configDir.path()), FailsWithMessage("device: слаг клиента некорректен"));
  env.Slug = {};
  env.Root = "relative";
  EXPECT_THAT(buildDevices(&client, env, configDir.path()),
              FailsWithMessage("device: BoxHome и Root должны быть абсолютными"));
  env.Root = "/r";
  // The ssh program would read a user beginning with a dash as an option, and ProxyCommand names a
  // command to run locally.
  env.SSHUser = "-oProxyCommand=x";
  EXPECT_THAT(buildDevices(&client, env, configDir.path()),
              FailsWithMessage("device/ssh: адрес/пользователь не могут начинаться с «-»"));
}

}  // namespace
}  // namespace brelt::device
