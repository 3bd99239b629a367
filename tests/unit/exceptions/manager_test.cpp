// The manager over a store kept in memory (both builds), and its
// construction from the profile and the environment values.
#include "exceptions/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exceptions/build.h"
#include "exceptions/ssh_store.h"
#include "exceptions/target.h"
#include "platform/files.h"
#include "schema/client.h"
#include "support/support.h"

namespace brelt::exceptions {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;

class MemoryStore : public Store {
 public:
  explicit MemoryStore(std::string doc = "") : doc_(std::move(doc)) {}
  Result<std::string> Load(const Context&) override {
    std::lock_guard lock(mu_);
    return doc_;
  }
  Status Save(const Context&, std::string_view document, std::string_view overlay) override {
    std::lock_guard lock(mu_);
    doc_ = std::string(document);
    overlay_ = std::string(overlay);
    return Ok();
  }
  std::mutex mu_;
  std::string doc_, overlay_;
};

TEST(Manager, WithoutAStoreValidInputFailsWithErrNoStoreAndTheBaseIsNotRead) {
  std::atomic<int> reads = 0;
  Manager m(nullptr, [&]() -> Result<std::string> {
    ++reads;
    return std::string("1.0.0.0/8\n");
  });
  Context ctx = Context::Background();
  EXPECT_THAT(m.List(ctx), FailsWith(ErrNoStore));
  EXPECT_THAT(m.Add(ctx, "example.com", "direct"), FailsWith(ErrNoStore));
  EXPECT_THAT(m.Remove(ctx, "example.com"), FailsWith(ErrNoStore));
  EXPECT_THAT(m.Reset(ctx), FailsWith(ErrNoStore));
  EXPECT_EQ(reads.load(), 0);
  // Input errors come first.
  EXPECT_THAT(m.Add(ctx, "example.com", "sideways"),
              FailsWithMessage("направление должно быть \"through-protection\" или \"direct\""));
  EXPECT_THAT(m.Add(ctx, "example.com", "sideways"), FailsWith(ErrBadDirection));
  EXPECT_THAT(m.Add(ctx, "user@example.com", "direct"), FailsWith(ErrBadTarget));
  EXPECT_THAT(m.Remove(ctx, ""), FailsWith(ErrBadTarget));
}

TEST(Manager, OperationsDoNotOverlap) {
  auto store = std::make_unique<MemoryStore>();
  MemoryStore* raw = store.get();
  Manager m(std::move(store), [] { return Result<std::string>(std::string("1.0.0.0/8\n")); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&m, i] {
      EXPECT_THAT(m.Add(Context::Background(), "host" + std::to_string(i) + ".example", "direct"), IsOk());
    });
  }
  for (auto& t : threads) t.join();
  auto v = m.List(Context::Background());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Revision, 16);  // no change lost to an overlapping read-modify-write
  EXPECT_EQ(v->Entries.size(), 16u);
  EXPECT_THAT(raw->overlay_, ::testing::HasSubstr("\"revision\":16"));
}

TEST(Manager, AddingTheSameTargetTwiceStillSaves) {
  Manager m(std::make_unique<MemoryStore>(), [] { return Result<std::string>(std::string("1.0.0.0/8\n")); });
  ASSERT_THAT(m.Add(Context::Background(), "example.com", "direct"), IsOk());
  auto v = m.Add(Context::Background(), "EXAMPLE.com", "direct");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Revision, 2);
  EXPECT_EQ(v->Entries.size(), 1u);
}

TEST(Manager, StoredNullEntriesReadAsEmpty) {
  Manager m(std::make_unique<MemoryStore>("{\"schema\":1,\"revision\":4,\"entries\":null,\"extra\":true}"),
            [] { return Result<std::string>(std::string("1.0.0.0/8\n")); });
  auto v = m.List(Context::Background());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Revision, 4);
  EXPECT_THAT(json::Encode(*v), ::testing::StartsWith("{\"revision\":4,\"entries\":[],"));
}

TEST(NewSSHStore, ChecksSettingsInOrder) {
  auto cfg = [](auto change) {
    SSHConfig c{.Host = "h", .User = "u", .KeyPath = "/k", .Port = 22, .RemoteDir = "/srv/x",
                .KnownHostsPath = "", .ConnectTimeout = 0};
    change(c);
    return NewSSHStore(c);
  };
  EXPECT_THAT(cfg([](SSHConfig&) {}), IsOk());
  EXPECT_THAT(cfg([](SSHConfig& c) { c.Host = ""; c.Port = 0; }),
              FailsWithMessage("exceptions/ssh: не заданы сервер и пользователь"));
  EXPECT_THAT(cfg([](SSHConfig& c) { c.User = ""; }), FailsWithMessage("exceptions/ssh: не заданы сервер и пользователь"));
  EXPECT_THAT(cfg([](SSHConfig& c) { c.Port = 0; c.KeyPath = ""; }), FailsWithMessage("exceptions/ssh: порт вне 1..65535"));
  EXPECT_THAT(cfg([](SSHConfig& c) { c.Port = 65536; }), FailsWithMessage("exceptions/ssh: порт вне 1..65535"));
  EXPECT_THAT(cfg([](SSHConfig& c) { c.KeyPath = ""; c.RemoteDir = "x"; }),
              FailsWithMessage("exceptions/ssh: нет SSH-ключа (только по ключу)"));
  EXPECT_THAT(cfg([](SSHConfig& c) { c.RemoteDir = "srv/x"; }),
              FailsWithMessage("exceptions/ssh: RemoteDir должен быть абсолютным"));
  EXPECT_THAT(cfg([](SSHConfig& c) { c.Host = "-oProxyCommand=x"; }),
              FailsWithMessage("exceptions/ssh: недопустимое имя сервера \"-oProxyCommand=x\""));
}

TEST(Build, BaseRuPathFromTheEnvironmentValues) {
  ExceptionsEnv env;
  env.ProgramFiles = "/pf";
  EXPECT_EQ(baseRuPath(env), fs::path("/pf") / "Corvanta" / "data" / "ru.txt");
  env.BaseRu = "/data/ru.txt";
  EXPECT_EQ(baseRuPath(env), fs::path("/data/ru.txt"));
}

TEST(Build, StoreSettingsFromProfileFolderAndKeys) {
  testing::TempDir dir;
  auto client = schema::Parse(testing::ExampleProfileText());
  ASSERT_THAT(client, IsOk());
  fs::path cfgDir = dir / "vpn-brelt";
  ExceptionsEnv env;
  EXPECT_FALSE(exceptionsStoreConfig(nullptr, cfgDir, env).has_value());
  EXPECT_FALSE(exceptionsStoreConfig(&*client, std::nullopt, env).has_value());
  EXPECT_FALSE(exceptionsStoreConfig(&*client, cfgDir, env).has_value());  // no key file at all

  testing::WriteFile(cfgDir / "logs-ssh-key", "k");
  auto c = exceptionsStoreConfig(&*client, cfgDir, env);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->KeyPath, (cfgDir / "logs-ssh-key").string());
  EXPECT_EQ(c->Host, client->LogsServer.Host);
  EXPECT_EQ(c->User, client->LogsServer.SSHUser);
  EXPECT_EQ(c->Port, client->LogsServer.Port);
  EXPECT_EQ(c->RemoteDir, "/var/lib/vpn-brelt/exceptions/" + client->ClientID);
  EXPECT_EQ(c->KnownHostsPath, (cfgDir / "known_hosts").string());
  EXPECT_EQ(c->ConnectTimeout, 10);

  testing::WriteFile(dir / "logs-env-key", "k");
  env.LogsSSHKey = (dir / "logs-env-key").string();
  EXPECT_EQ(exceptionsStoreConfig(&*client, cfgDir, env)->KeyPath, env.LogsSSHKey);
  testing::WriteFile(cfgDir / "exceptions-ssh-key", "k");
  EXPECT_EQ(exceptionsStoreConfig(&*client, cfgDir, env)->KeyPath, (cfgDir / "exceptions-ssh-key").string());
  env.ExcSSHKey = (dir / "missing-key").string();  // named but absent: fall back to the journal's key
  EXPECT_EQ(exceptionsStoreConfig(&*client, cfgDir, env)->KeyPath, env.LogsSSHKey);
  env.ExcRemoteDir = "/srv/exc";
  EXPECT_EQ(exceptionsStoreConfig(&*client, cfgDir, env)->RemoteDir, "/srv/exc");

  EXPECT_TRUE(buildExceptions(&*client, cfgDir, env)->HasStore());
  EXPECT_FALSE(buildExceptions(nullptr, cfgDir, env)->HasStore());
  env.ExcRemoteDir = "relative";  // the store refuses it: no store
  EXPECT_FALSE(buildExceptions(&*client, cfgDir, env)->HasStore());
}

TEST(Build, BaseListMissingFailsEveryOperationAndStoresNothing) {
  testing::TempDir dir;
  ExceptionsEnv env;
  env.BaseRu = (dir / "ru.txt").string();
  fs::path base = baseRuPath(env);
  auto store = std::make_unique<MemoryStore>();
  MemoryStore* raw = store.get();
  Manager m(std::move(store), [base] { return platform::ReadFile(base); });
  auto r = m.List(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("базовый список ru.txt: "));
  EXPECT_FALSE(m.Add(Context::Background(), "example.com", "direct").has_value());
  EXPECT_EQ(raw->doc_, "");
  testing::WriteFile(base, "# only comments\n");
  EXPECT_THAT(m.Reset(Context::Background()), FailsWithMessage("база ru.txt пуста"));
  testing::WriteFile(base, "5.8.0.0/16\n");
  EXPECT_THAT(m.Reset(Context::Background()), IsOk());  // read again: nothing is cached
}

}  // namespace
}  // namespace brelt::exceptions
