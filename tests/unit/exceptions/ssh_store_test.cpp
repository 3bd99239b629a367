// The manager end to end against a real OpenSSH server on 127.0.0.1: the
// remote folder is a folder of this machine, so the tests read and plant the
// remote files directly.
#include "exceptions/ssh_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exceptions/base_list.h"
#include "exceptions/target.h"
#include "integration/sshd_harness.h"
#include "knownhosts/knownhosts.h"
#include "platform/files.h"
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
    server_ = std::make_unique<testing::SSHServer>();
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
  std::vector<std::string> remoteNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(remoteDir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir local_;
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
  EXPECT_THAT(remoteNames(), ::testing::ElementsAre("exceptions.json", "phone-overlay.json"));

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
  EXPECT_THAT(remoteNames(), ::testing::ElementsAre("exceptions.json", "phone-overlay.json"));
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

TEST_F(ManagerOverSSH, FailedUploadLeavesNoLocalScratchAndTheOldDocument) {
  // Scratch folders go to a folder of this test's own: in the machine's
  // temporary folder other tests come and go with theirs.
  ::brelt::testing::TempDir tmp;
  ::brelt::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto scratch = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      n += e.path().filename().string().starts_with("brelt-exc-");
    }
    return n;
  };
  int before = scratch();
  ASSERT_THAT(manager_->Add(ctx_, "a.example", "direct"), IsOk());
  std::string doc = remoteDoc();
  // The upload's temporary name is taken by a folder: scp fails half-way.
  fs::create_directories(remoteDir_ / ("phone-overlay.json" + uploadSuffix()) / "x");
  auto r = manager_->Reset(ctx_);
  EXPECT_THAT(r, FailsWithSubstr("запись на сервер клиента: exceptions/ssh: scp: "));
  EXPECT_EQ(remoteDoc(), doc);
  EXPECT_EQ(scratch(), before);
}

}  // namespace
}  // namespace brelt::exceptions
