// The manager end to end against a real OpenSSH server on 127.0.0.1: the
// remote folder is a folder of this machine, so the tests read and plant the
// remote files directly. Every remote command goes through a forced command
// that counts the sessions, so a test can tell how many connections an
// operation opened.
#include "exceptions/ssh_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "exceptions/base_list.h"
#include "exceptions/target.h"
#include "integration/sshd_harness.h"
#include "knownhosts/knownhosts.h"
#include "platform/files.h"
#include "sshtools/sshtools.h"
#include "support/support.h"

namespace brelt::exceptions {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::FailsWithSubstr;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::WriteFile;

constexpr std::string_view kBase = "# база\n5.8.0.0/16\n77.88.55.60\n";

class ManagerOverSSH : public ::testing::Test {
 protected:
  void SetUp() override {
    BRELT_SKIP_WITHOUT_SSHD();
    WriteFile(counter_ / "count.sh", "echo session >>\"$0.log\"\nexec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    testing::SSHServerOptions opts;
    opts.extraConfig = {"ForceCommand /bin/sh " + sshtools::ShellQuote((counter_ / "count.sh").string())};
    server_ = std::make_unique<testing::SSHServer>(opts);
    ASSERT_TRUE(server_->running());
    // A remote folder whose name needs the quoting: blanks and quotes.
    remoteDir_ = server_->dir() / "it's a \"remote\" dir" / "exc $HOME";
    WriteFile(local_ / "ru.txt", kBase);
    manager_ = makeManager();
  }

  SSHConfig config() const {
    return {.Host = server_->host(), .User = server_->user(), .KeyPath = server_->clientKey().string(),
            .Port = server_->port(), .RemoteDir = remoteDir_.string(),
            .KnownHostsPath = (local_ / "vpn-brelt" / "known_hosts").string(), .ConnectTimeout = 5};
  }
  std::unique_ptr<Manager> makeManager() {
    auto store = NewSSHStore(config());
    EXPECT_THAT(store, IsOk());
    fs::path base = local_ / "ru.txt";
    return NewManager(std::move(*store), [base] { return platform::ReadFile(base); });
  }
  std::string remoteDoc() const { return ReadFile(remoteDir_ / "exceptions.json"); }
  std::string remoteOverlay() const { return ReadFile(remoteDir_ / "phone-overlay.json"); }
  void plant(std::string_view doc) { WriteFile(remoteDir_ / "exceptions.json", doc); }
  // Pins the server's key, so that no first-contact warning of ssh comes
  // before the messages a test looks at.
  void pin() const { WriteFile(config().KnownHostsPath, server_->knownHostsLine()); }
  // Sessions the server has started so far.
  int sessions() const {
    std::error_code ec;
    if (!fs::exists(counter_ / "count.sh.log", ec)) return 0;
    std::string log = ReadFile(counter_ / "count.sh.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  std::vector<std::string> remoteNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(remoteDir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir local_;
  testing::TempDir counter_;
  std::unique_ptr<testing::SSHServer> server_;
  fs::path remoteDir_;
  std::unique_ptr<Manager> manager_;
  Context ctx_ = Context::Background().withTimeout(std::chrono::minutes(2));
};

TEST_F(ManagerOverSSH, ListAddChangeRemoveWithTheDocumentedFiles) {
  auto empty = manager_->List(ctx_);
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(empty->Revision, 0);
  EXPECT_TRUE(empty->Entries.empty());
  EXPECT_EQ(empty->Active.BaseLines, 2);
  EXPECT_FALSE(fs::exists(remoteDir_));  // listing writes nothing

  auto added = manager_->Add(ctx_, "HTTPS://Example.COM:8443/path", "direct");
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ(added->Revision, 1);
  EXPECT_EQ(remoteDoc(), R"({"schema":1,"revision":1,"entries":[{"target":"example.com","direction":"direct"}]})");
  std::string sha = ParseBase(kBase)->sha256;
  EXPECT_EQ(remoteOverlay(), R"({"revision":1,"base_sha256":")" + sha +
                                 R"(","DirectSites":["domain:example.com"],"ProxySites":[],"DirectIp":[],"ProxyIp":[]})");
  EXPECT_THAT(remoteNames(), ::testing::ElementsAre("exceptions.json", "exceptions.lock", "phone-overlay.json"));

  auto changed = manager_->Add(ctx_, "example.com", "through-protection");
  ASSERT_THAT(changed, IsOk());
  EXPECT_EQ(changed->Revision, 2);
  ASSERT_EQ(changed->Entries.size(), 1u);
  EXPECT_EQ(changed->Entries[0].Direction, "through-protection");

  ASSERT_THAT(manager_->Add(ctx_, "5.8.1.7", "through-protection"), IsOk());
  auto removed = manager_->Remove(ctx_, "http://EXAMPLE.com./x?y#z");
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(removed->Revision, 4);
  EXPECT_EQ(remoteDoc(),
            R"({"schema":1,"revision":4,"entries":[{"target":"5.8.1.7/32","direction":"through-protection"}]})");
  ASSERT_EQ(removed->Active.Conflicts.size(), 1u);
  EXPECT_EQ(removed->Active.Conflicts[0].With, "5.8.0.0/16");

  EXPECT_THAT(manager_->Remove(ctx_, "example.com"), FailsWith(ErrNotFound));
  EXPECT_THAT(manager_->Remove(ctx_, "example.com"), FailsWithMessage("такого исключения нет"));
  EXPECT_EQ(manager_->List(ctx_)->Revision, 4);

  auto reset = manager_->Reset(ctx_);
  ASSERT_THAT(reset, IsOk());
  EXPECT_EQ(reset->Revision, 5);
  EXPECT_EQ(remoteDoc(), R"({"schema":1,"revision":5,"entries":[]})");
  EXPECT_THAT(remoteNames(), ::testing::ElementsAre("exceptions.json", "exceptions.lock", "phone-overlay.json"));
}

TEST_F(ManagerOverSSH, EntryLimitAndADirectionChangeAtTheLimit) {
  std::string doc = R"({"schema":1,"revision":9,"entries":[)";
  for (int i = 0; i < 500; ++i) {
    if (i) doc += ",";
    doc += R"({"target":"h)" + std::to_string(i) + R"(.example","direction":"direct"})";
  }
  plant(doc + "]}");
  EXPECT_THAT(manager_->Add(ctx_, "new.example", "direct"), FailsWithMessage("слишком много исключений (не больше 500)"));
  EXPECT_THAT(manager_->Add(ctx_, "new.example", "direct"), FailsWith(ErrTooMany));
  auto changed = manager_->Add(ctx_, "h42.example", "through-protection");
  ASSERT_THAT(changed, IsOk());
  EXPECT_EQ(changed->Revision, 10);
  EXPECT_EQ(changed->Entries.size(), 500u);
  EXPECT_EQ(changed->Active.Through, std::vector<std::string>{"h42.example"});
}

TEST_F(ManagerOverSSH, DamagedRemoteDocuments) {
  struct Case {
    std::string doc;
    std::string want;
    bool prefixOnly;
  } cases[] = {
      {"{not json", "документ исключений на сервере испорчен: ", true},
      {R"({"schema":1,"revision":"x","entries":[]})", "документ исключений на сервере испорчен: ", true},
      {R"({"schema":2,"revision":1,"entries":[]})", "документ исключений: неизвестная версия формата 2", false},
      {R"({"revision":1,"entries":[]})", "документ исключений: неизвестная версия формата 0", false},
      {R"({"schema":1,"revision":3,"entries":[{"target":"a.com","direction":"direct"},)"
       R"({"target":"b.com","direction":"direct"},{"target":"user@c.com","direction":"direct"}]})",
       "документ исключений: запись 3 испорчена", false},
      {R"({"schema":1,"revision":3,"entries":[{"target":"a.com","direction":"Direct"}]})",
       "документ исключений: запись 1 испорчена", false},
  };
  for (const auto& c : cases) {
    plant(c.doc);
    auto r = manager_->Add(ctx_, "x.example", "direct");
    ASSERT_FALSE(r.has_value()) << c.doc;
    if (c.prefixOnly) {
      EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.want)) << c.doc;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.doc;
    }
    EXPECT_EQ(remoteDoc(), c.doc);  // nothing written over it
  }
}

TEST_F(ManagerOverSSH, BaseListMissingWritesNothing) {
  ASSERT_THAT(manager_->Add(ctx_, "a.example", "direct"), IsOk());
  fs::remove(local_ / "ru.txt");
  std::string before = remoteDoc();
  for (auto r : {manager_->List(ctx_), manager_->Add(ctx_, "b.example", "direct"), manager_->Reset(ctx_)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("базовый список ru.txt: "));
  }
  EXPECT_EQ(remoteDoc(), before);
}

TEST_F(ManagerOverSSH, UnreachableServerNamesTheStep) {
  server_->Stop();
  auto r = manager_->List(ctx_);
  EXPECT_THAT(r, FailsWithSubstr("чтение с сервера клиента: exceptions/ssh: "));
  EXPECT_THAT(r, FailsWithSubstr("Connection refused"));
}

TEST_F(ManagerOverSSH, PinnedServerIsTrustedAndAReplacedOneRefused) {
  fs::path pin = config().KnownHostsPath;
  ASSERT_THAT(knownhosts::ScanAndPin(ctx_, pin, server_->host(), server_->port(), knownhosts::ScanKeyscan), IsOk());
  EXPECT_EQ(ReadFile(pin), server_->knownHostsLine());
  EXPECT_EQ(knownhosts::StrictOpts(pin)[1], "StrictHostKeyChecking=yes");
  ASSERT_THAT(manager_->Add(ctx_, "a.example", "direct"), IsOk());
  std::string before = remoteDoc();

  ASSERT_TRUE(server_->RestartWithNewHostKey());
  auto r = manager_->Add(ctx_, "b.example", "direct");
  EXPECT_THAT(r, FailsWithSubstr("чтение с сервера клиента: exceptions/ssh: "));
  EXPECT_THAT(r, FailsWithSubstr("REMOTE HOST IDENTIFICATION HAS CHANGED"));
  EXPECT_EQ(remoteDoc(), before);
  EXPECT_EQ(ReadFile(pin).substr(0, 20), server_->knownHostsLine().substr(0, 20));  // the pin is left alone
}

TEST_F(ManagerOverSSH, EveryChangeTakesOneConnectionToReadAndOneToWrite) {
  struct Step {
    std::string name;
    std::function<Result<View>()> op;
    int connections;
  } steps[] = {
      {"list", [&] { return manager_->List(ctx_); }, 1},
      {"add", [&] { return manager_->Add(ctx_, "a.example", "direct"); }, 2},
      {"change", [&] { return manager_->Add(ctx_, "a.example", "through-protection"); }, 2},
      {"remove", [&] { return manager_->Remove(ctx_, "a.example"); }, 2},
      {"reset", [&] { return manager_->Reset(ctx_); }, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    int before = sessions();
    ASSERT_THAT(step.op(), IsOk());
    EXPECT_EQ(sessions() - before, step.connections);
  }
  EXPECT_EQ(remoteDoc(), R"({"schema":1,"revision":4,"entries":[]})");
}

// A folder where the document belongs: never an empty document, and nothing
// is moved into it, neither by a change nor by a save whose read came first.
TEST_F(ManagerOverSSH, ADocumentNameTakenByAFolderIsAnErrorAndNothingGoesInto) {
  pin();
  fs::create_directories(remoteDir_ / "exceptions.json");
  const std::string refused =
      "exceptions/ssh: на сервере " + (remoteDir_ / "exceptions.json").string() + " — не обычный файл; уберите его";
  EXPECT_THAT(manager_->List(ctx_), FailsWithMessage("чтение с сервера клиента: " + refused));
  EXPECT_THAT(manager_->Add(ctx_, "a.example", "direct"), FailsWithMessage("чтение с сервера клиента: " + refused));

  auto store = NewSSHStore(config());
  ASSERT_THAT(store, IsOk());
  EXPECT_THAT((*store)->Save(ctx_, "", EncodeDocument(1, {}), "{}"), FailsWithMessage(refused));
  EXPECT_TRUE(fs::is_empty(remoteDir_ / "exceptions.json"));
  EXPECT_THAT(remoteNames(), ::testing::ElementsAre("exceptions.json", "exceptions.lock"));
}

// The write goes through only over the document that was read; a stale one
// leaves the stored files and no upload behind.
TEST_F(ManagerOverSSH, ASaveOverAStaleReadIsAConflictAndChangesNothing) {
  ASSERT_THAT(manager_->Add(ctx_, "a.example", "direct"), IsOk());
  const std::string doc = remoteDoc(), overlay = remoteOverlay();
  auto store = NewSSHStore(config());
  ASSERT_THAT(store, IsOk());
  for (std::string_view stale : {std::string_view(""), std::string_view(R"({"schema":1,"revision":0,"entries":[]})")}) {
    EXPECT_THAT((*store)->Save(ctx_, stale, EncodeDocument(9, {}), "{}"), FailsWith(ErrConflict));
  }
  EXPECT_EQ(remoteDoc(), doc);
  EXPECT_EQ(remoteOverlay(), overlay);
  EXPECT_THAT(remoteNames(), ::testing::ElementsAre("exceptions.json", "exceptions.lock", "phone-overlay.json"));
  auto loaded = (*store)->Load(ctx_);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, doc);
  EXPECT_THAT((*store)->Save(ctx_, *loaded, EncodeDocument(9, {}), "{}"), IsOk());
  EXPECT_EQ(remoteDoc(), EncodeDocument(9, {}));
}

TEST_F(ManagerOverSSH, AFailedWriteLeavesTheOldDocumentAndNoUpload) {
  pin();
  ASSERT_THAT(manager_->Add(ctx_, "a.example", "direct"), IsOk());
  const std::string doc = remoteDoc();
  // The overlay's name is taken by a folder that is not empty: its rename fails.
  fs::remove(remoteDir_ / "phone-overlay.json");
  fs::create_directories(remoteDir_ / "phone-overlay.json" / "x");
  auto r = manager_->Reset(ctx_);
  EXPECT_THAT(r, FailsWithSubstr("запись на сервер клиента: exceptions/ssh: mv: "));
  EXPECT_EQ(remoteDoc(), doc);
  EXPECT_THAT(remoteNames(), ::testing::ElementsAre("exceptions.json", "exceptions.lock", "phone-overlay.json"));
  EXPECT_TRUE(fs::exists(remoteDir_ / "phone-overlay.json" / "x"));
}

// A damaged document of 3 GiB (sparse here) is refused after its first MiB.
TEST_F(ManagerOverSSH, AHugeDocumentIsRefusedAfterItsFirstMebibyte) {
  plant(R"({"schema":1,"revision":1,"entries":[)");
  fs::resize_file(remoteDir_ / "exceptions.json", 3ull << 30);
  EXPECT_THAT(manager_->List(ctx_), FailsWith(ErrDocumentTooLarge));
  EXPECT_THAT(manager_->Add(ctx_, "a.example", "direct"),
              FailsWithMessage("документ исключений на сервере испорчен: больше 1 МиБ"));
  EXPECT_EQ(fs::file_size(remoteDir_ / "exceptions.json"), 3ull << 30);
}

// A hostile server ignores the bound the command asks for and sends without
// end: the read stops at the bound all the same.
TEST(SSHStoreAgainstAHostileServer, EndlessOutputIsCutAtTheBound) {
  BRELT_SKIP_WITHOUT_SSHD();
  testing::SSHServerOptions opts;
  opts.extraConfig = {"ForceCommand exec cat /dev/zero"};
  testing::SSHServer server(opts);
  ASSERT_TRUE(server.running());
  testing::TempDir local;
  auto store = NewSSHStore({.Host = server.host(), .User = server.user(), .KeyPath = server.clientKey().string(),
                            .Port = server.port(), .RemoteDir = "/srv/exc",
                            .KnownHostsPath = (local / "known_hosts").string(), .ConnectTimeout = 5});
  ASSERT_THAT(store, IsOk());
  EXPECT_THAT((*store)->Load(Context::Background().withTimeout(std::chrono::minutes(2))),
              FailsWith(ErrDocumentTooLarge));
}

}  // namespace
}  // namespace brelt::exceptions
