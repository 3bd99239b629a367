// The manager over a store kept in memory (both builds), and its
// construction from the profile and the environment values.
#include "exceptions/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "exceptions/build.h"
#include "exceptions/ssh_store.h"
#include "exceptions/target.h"
#include "platform/files.h"
#include "schema/client.h"
#include "support/support.h"
#include "unit/exceptions/memory_store.h"

namespace brelt::exceptions {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;

using MemoryStore = ::brelt::testing::MemoryExceptionsStore;

// A single network that the host names used in these tests cannot meet, so no base conflicts or
// redundant entries get in the way.
Result<std::string> smallBase() { return std::string("1.0.0.0/8\n"); }

// Writes the stored document by hand, so a test can supply revisions and key spellings of its own
// choosing. For example, docWith(4, {"a.example"}) gives revision 4 and one entry, and each entry
// is direct. Targets are inserted without JSON escaping, so pass plain names only. The doubled
// brace in the format string stands for one brace.
std::string docWith(int64_t revision, const std::vector<std::string>& targets, std::string_view key = "entries") {
  std::string doc = fmt::format(R"({{"schema":1,"revision":{},"{}":[)", revision, key);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i) doc += ",";
    doc += R"({"target":")" + targets[i] + R"(","direction":"direct"})";
  }
  return doc + "]}";
}

// Keeps the order of the view, so callers can check the sorting as well as the contents.
std::vector<std::string> targetsOf(const View& v) {
  std::vector<std::string> out;
  for (const auto& e : v.Entries) out.push_back(e.Target);
  return out;
}

// The callback counts its calls, which shows that a missing store is noticed before any work is
// spent on the base list. Bad input is still reported as such: the user can correct it whether or
// not a store is set up.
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
  // The same call as above, this time for the error code; the previous check covered the text.
  EXPECT_THAT(m.Add(ctx, "example.com", "sideways"), FailsWith(ErrBadDirection));
  EXPECT_THAT(m.Add(ctx, "user@example.com", "direct"), FailsWith(ErrBadTarget));
  EXPECT_THAT(m.Remove(ctx, ""), FailsWith(ErrBadTarget));
}

// The memory store locks each Load and each Save separately, not the pair, so it does not by
// itself keep one thread's change from running into another's. The manager has to make sixteen
// concurrent additions all succeed and all remain.
TEST(Manager, OperationsDoNotOverlap) {
  auto store = std::make_unique<MemoryStore>();
  // The manager takes ownership of the store. This pointer is valid only while the manager lives,
  // and is kept to look inside the store later.
  MemoryStore* raw = store.get();
  Manager m(std::move(store), smallBase);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is copied because the loop changes it while the threads run. The manager is
    // captured by reference, which is fine as the threads are joined before it goes out of scope.
    threads.emplace_back([&m, i] {
      EXPECT_THAT(m.Add(Context::Background(), "host" + std::to_string(i) + ".example", "direct"), IsOk());
    });
  }
  for (auto& t : threads) t.join();
  auto v = m.List(Context::Background());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Revision, 16);  // no change lost to an overlapping read-modify-write
  EXPECT_EQ(v->Entries.size(), 16u);
  // The overlay is saved together with the document, so after the last save it must carry the same
  // revision.
  EXPECT_THAT(raw->Overlay(), ::testing::HasSubstr("\"revision\":16"));
}

// The second spelling is normalised to example.com and takes the place of the first entry instead
// of standing beside it. The save still counts as a change, so the revision goes from 1 to 2 with
// one entry left.
TEST(Manager, AddingTheSameTargetTwiceStillSaves) {
  Manager m(std::make_unique<MemoryStore>(), smallBase);
  ASSERT_THAT(m.Add(Context::Background(), "example.com", "direct"), IsOk());
  auto v = m.Add(Context::Background(), "EXAMPLE.com", "direct");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Revision, 2);
  EXPECT_EQ(v->Entries.size(), 1u);
}

// A null list and an unknown key are both accepted on reading. On output the list is written as an
// empty array, so a reader of the JSON never has to handle null there.
TEST(Manager, StoredNullEntriesReadAsEmpty) {
  Manager m(std::make_unique<MemoryStore>("{\"schema\":1,\"revision\":4,\"entries\":null,\"extra\":true}"),
            smallBase);
  auto v = m.List(Context::Background());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Revision, 4);
  EXPECT_THAT(json::Encode(*v), ::testing::StartsWith("{\"revision\":4,\"entries\":[],"));
}

// A second desktop saves between our read and our save: the change is made
// again over its document, and both entries stay.
TEST(Manager, ASaveThatLostTheRaceIsMadeAgainOverTheOtherDocument) {
  auto store = std::make_unique<MemoryStore>(docWith(4, {"first.example"}));
  MemoryStore* raw = store.get();
  bool once = false;
  raw->beforeSave = [&once](MemoryStore& s) {
    // The exchange returns the old value: false on the first save, so the other document is put in
    // place, and true on the retry, which then goes through. Put may be called here because Save
    // runs the hook before it takes its lock; called under that lock, it would lock the same mutex
    // twice.
    if (std::exchange(once, true)) return;
    s.Put(docWith(5, {"first.example", "other.example"}));
  };
  Manager m(std::move(store), smallBase);
  auto v = m.Add(Context::Background(), "mine.example", "direct");
  ASSERT_THAT(v, IsOk());
  // Revision 4 was read and 5 was found at the save, so the change is made again on top of 5 and
  // becomes 6.
  EXPECT_EQ(v->Revision, 6);
  // The names have two labels each and so are equally specific, which leaves alphabetical order,
  // not the order of adding.
  EXPECT_THAT(targetsOf(*v), ::testing::ElementsAre("first.example", "mine.example", "other.example"));
  EXPECT_EQ(raw->Doc(), EncodeDocument(6, v->Entries));
  // One read before the lost save and one before the repeated one.
  EXPECT_EQ(raw->Loads(), 2);

  // Made again, a removal finds what the other desktop left.
  once = false;
  raw->beforeSave = [&once](MemoryStore& s) {
    if (std::exchange(once, true)) return;
    s.Put(docWith(7, {"first.example"}));
  };
  // The first read still holds mine.example at revision 6, so the removal gets as far as saving.
  // The hook then puts revision 7 without that entry, and the second read has nothing to remove.
  EXPECT_THAT(m.Remove(Context::Background(), "mine.example"), FailsWith(ErrNotFound));
  EXPECT_EQ(raw->Doc(), docWith(7, {"first.example"}));
}

TEST(Manager, AWriterThatWinsEveryTimeGetsErrConflictAndNothingOfOursIsStored) {
  auto store = std::make_unique<MemoryStore>();
  MemoryStore* raw = store.get();
  int64_t rev = 0;
  // Each attempt meets a newer revision than the one it read, so the comparison in Save fails
  // however often the manager tries.
  raw->beforeSave = [&rev](MemoryStore& s) { s.Put(docWith(++rev, {"other.example"})); };
  Manager m(std::move(store), smallBase);
  auto r = m.Add(Context::Background(), "mine.example", "direct");
  EXPECT_THAT(r, FailsWith(ErrConflict));
  EXPECT_THAT(r, FailsWithMessage("исключения тем временем изменили с другого компьютера, изменение не сохранено; "
                                  "обновите список и повторите"));
  // The store counts only the saves that went through, not the attempts.
  EXPECT_EQ(raw->Saves(), 0);
  EXPECT_EQ(raw->Doc(), docWith(rev, {"other.example"}));
  EXPECT_GT(rev, 1);  // read again and tried again before giving up
}

// Raising the largest int64_t by one would overflow, which is undefined for signed integers in
// C++. Add, Remove and Reset each raise the revision, so each must refuse and leave the document
// untouched. List raises nothing and still works.
TEST(Manager, ARevisionAtTheLargestValueIsNotRaised) {
  const std::string top = docWith(std::numeric_limits<int64_t>::max(), {"a.example"});
  auto store = std::make_unique<MemoryStore>(top);
  MemoryStore* raw = store.get();
  Manager m(std::move(store), smallBase);
  const std::string refused = "документ исключений: номер ревизии достиг предела, изменение не сохранено";
  EXPECT_THAT(m.Add(Context::Background(), "b.example", "direct"), FailsWithMessage(refused));
  EXPECT_THAT(m.Remove(Context::Background(), "a.example"), FailsWithMessage(refused));
  EXPECT_THAT(m.Reset(Context::Background()), FailsWithMessage(refused));
  EXPECT_EQ(raw->Saves(), 0);
  EXPECT_EQ(raw->Doc(), top);
  auto v = m.List(Context::Background());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Revision, std::numeric_limits<int64_t>::max());
}

// The limits are checked on reading, so Add fails with the same text as List and never overwrites
// a document it could not accept.
TEST(Manager, OversizedDocumentsAreRefusedAsDamaged) {
  // Numbered names are all different, so no entries can fall together and bring the count under
  // the limit.
  auto hosts = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(fmt::format("h{}.example", i));
    return out;
  };
  // The second row shows that the entries are counted even when the key is written "Entries". In
  // the third the padding is spaces, which JSON allows after the value, so the size alone is the
  // reason for the refusal.
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"501 entries", docWith(3, hosts(501)), "документ исключений на сервере испорчен: записей больше 500"},
      {"the key in other case", docWith(3, hosts(501), "Entries"),
       "документ исключений на сервере испорчен: записей больше 500"},
      {"over 1 MiB", docWith(3, {}) + std::string(kMaxDocumentBytes, ' '),
       "документ исключений на сервере испорчен: больше 1 МиБ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_unique<MemoryStore>(c.doc);
    MemoryStore* raw = store.get();
    Manager m(std::move(store), smallBase);
    EXPECT_THAT(m.List(Context::Background()), FailsWithMessage(c.want));
    EXPECT_THAT(m.Add(Context::Background(), "x.example", "direct"), FailsWithMessage(c.want));
    EXPECT_EQ(raw->Saves(), 0);
  }
  // The size limit has an error code of its own besides the text checked above.
  auto store = std::make_unique<MemoryStore>(docWith(3, {}) + std::string(kMaxDocumentBytes, ' '));
  Manager m(std::move(store), smallBase);
  EXPECT_THAT(m.List(Context::Background()), FailsWith(ErrDocumentTooLarge));

  // The boundary itself: 500 entries are still accepted, 501 are not.
  Manager full(std::make_unique<MemoryStore>(docWith(3, hosts(500))), smallBase);
  auto v = full.List(Context::Background());
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->Entries.size(), 500u);
}

// The context is cancelled before the calls. The memory store ignores its context, so the refusal
// has to come from the manager or the merge and not from Load.
TEST(Manager, ACancelledRequestStopsBeforeItsMergeAndSavesNothing) {
  auto store = std::make_unique<MemoryStore>(docWith(3, {"a.example", "b.example"}));
  MemoryStore* raw = store.get();
  Manager m(std::move(store), smallBase);
  CancelSource cancel;
  cancel.cancel();
  EXPECT_THAT(m.List(cancel.context()), FailsWith(ErrCanceled));
  EXPECT_THAT(m.Add(cancel.context(), "c.example", "direct"), FailsWith(ErrCanceled));
  EXPECT_EQ(raw->Saves(), 0);
}

// Starts each case from settings that pass and applies one change to them. Some cases break two
// settings at once, and the message then shows which is checked first: server and user, then port,
// then key, then remote folder.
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
  // On an ssh command line a name with a leading dash would be read as an option, not as a host.
  EXPECT_THAT(cfg([](SSHConfig& c) { c.Host = "-oProxyCommand=x"; }),
              FailsWithMessage("exceptions/ssh: недопустимое имя сервера \"-oProxyCommand=x\""));
}

// A path given in BaseRu is used as it is and takes precedence over the one built from
// ProgramFiles, which stays set here.
TEST(Build, BaseRuPathFromTheEnvironmentValues) {
  ExceptionsEnv env;
  env.ProgramFiles = "/pf";
  EXPECT_EQ(baseRuPath(env), fs::path("/pf") / "Corvanta" / "data" / "ru.txt");
  env.BaseRu = "/data/ru.txt";
  EXPECT_EQ(baseRuPath(env), fs::path("/data/ru.txt"));
}

// A profile, a settings folder and an existing key file are all needed before there are any store
// settings. The key sources are then added from the weakest to the strongest, so each new file
// must displace the previous choice; changing the order of these steps would hide a wrong
// precedence.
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
  // The file exceptions-ssh-key still exists in the folder, yet it is passed over: a path named in
  // ExcSSHKey takes its place, and when that path is absent the choice goes straight to the
  // journal's key.
  EXPECT_EQ(exceptionsStoreConfig(&*client, cfgDir, env)->KeyPath, env.LogsSSHKey);
  env.ExcRemoteDir = "/srv/exc";
  // A folder given explicitly is taken whole, without the client ID that ends the default path.
  EXPECT_EQ(exceptionsStoreConfig(&*client, cfgDir, env)->RemoteDir, "/srv/exc");

  // The result can be dereferenced in each of these cases: without usable settings there is still
  // a manager, only one that has no store.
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
  // Reads the file anew on each call, so the test can create and change it while the same manager
  // goes on working.
  Manager m(std::move(store), [base] { return platform::ReadFile(base); });
  auto r = m.List(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("базовый список ru.txt: "));
  EXPECT_FALSE(m.Add(Context::Background(), "example.com", "direct").has_value());
  // The addition was valid and the store was there, so an empty document shows that the base is
  // read before anything is saved.
  EXPECT_EQ(raw->Doc(), "");
  testing::WriteFile(base, "# only comments\n");
  // A file that exists but holds no networks is refused too, with a message different from that of
  // a missing file.
  EXPECT_THAT(m.Reset(Context::Background()), FailsWithMessage("база ru.txt пуста"));
  testing::WriteFile(base, "5.8.0.0/16\n");
  EXPECT_THAT(m.Reset(Context::Background()), IsOk());  // read again: nothing is cached
}

}  // namespace
}  // namespace brelt::exceptions
