/*
 * Runs Manager::Add from start to end against FakeRemote, which keeps the server's files in a map
 * and plays the toolkit's steps. A successful addition checks the tools, reads client.env, draws
 * new values, saves the old file, writes the new one, runs apply, build and deploy, and reads the
 * device's subscription back. The tests break this chain at one point after another and check the
 * message, what was written and whether client.env was put back. The remaining tests cover the
 * one-at-a-time rule, the shortening of quoted output and the arguments NewManager refuses.
 */
#include "device/manager.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_testing.h"
#include "sshtools/sshtools.h"
#include "support/support.h"

namespace brelt::device {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace ::brelt::device::testing;

// Each test starts with a new remote that holds the toolkit's files and a client.env without
// devices. Tests with several cases call SetUp again by hand, which replaces the remote and so
// drops its files, hooks, forced failures and recorded calls.
class AddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote = std::make_shared<FakeRemote>();
    remote->installToolkit();
    remote->files[std::string(kEnvPath)] = baseEnv();
  }
  // The manager is bound to the remote of this moment, so a test that calls SetUp again must also
  // ask for a new manager. An empty rand means the system's source.
  std::shared_ptr<Manager> manager(RandFunc rand = {}) {
    auto m = NewManager(remote, std::string(kBoxHome), std::string(kRoot), std::string(kSlug), std::move(rand));
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  std::string path(std::string_view suffix) const { return std::string(kVpnDir) + std::string(suffix); }
  // The writes and toolkit calls in order, beside what was only read.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    // FakeRemote records a write before it decides whether to refuse it, so a failed write is
    // listed here as well.
    for (const auto& c : remote->calls) {
      if (c.starts_with("write ") || c.starts_with("exec ")) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<FakeRemote> remote;
};

TEST_F(AddTest, FirstDeviceAppendsBothListsAndSavesTheOldFile) {
  auto r = manager()->Add(Context::Background());
  ASSERT_THAT(r, IsOk());
  // The new values are random here, so they are read from the written file first and the expected
  // bytes are built from them.
  envDoc doc = envDoc::parseEnv(remote->env());
  std::string uuid = doc.get("DEVICE_UUIDS").value();
  std::string subPath = doc.get("DEVICE_SUB_PATHS").value();
  EXPECT_TRUE(validUUID(uuid)) << uuid;
  EXPECT_EQ(subPath.size(), 24u);
  EXPECT_EQ(remote->env(), baseEnv() + "DEVICE_UUIDS=" + uuid + "\nDEVICE_SUB_PATHS=" + subPath + "\n");
  EXPECT_EQ(remote->files.at(path("/client.env.pre-device")), baseEnv());

  EXPECT_EQ(r->Index, 1);
  EXPECT_EQ(r->ProfileName, "acme телефон 1");
  EXPECT_EQ(r->HappLink, strings::Split(subscriptionFor("acme телефон 1", uuid), '\n')[0]);
  EXPECT_EQ(r->SubURL, "https://vpn.acme.example/" + subPath + "/");

  std::string drumla = std::string(kBoxHome) + "/drumla --root " + std::string(kRoot);
  // The order is part of the contract: the backup comes before client.env is overwritten, and the
  // build comes after, because it makes the subscriptions from client.env as it then stands.
  // FakeRemote finds the step in the fifth argument, after the program, --root, its value and the
  // command group.
  EXPECT_THAT(changes(), ElementsAre("write " + path("/client.env.pre-device"), "write " + path("/client.env"),
                                     "exec " + drumla + " server apply acme", "exec " + drumla + " sub build acme",
                                     "exec " + drumla + " sub deploy acme --reload systemctl restart drumla-caddy"));
}

TEST_F(AddTest, ThirdDeviceAfterTwoQuotedOnes) {
  // The two lists are quoted in different ways and followed by another line, to show that both are
  // read without quotes and rewritten where they stand, not moved to the end.
  std::string before = baseEnv() + fmt::format("DEVICE_UUIDS=\"{},{}\"\nDEVICE_SUB_PATHS='p1,p2'\nLAST=1\n", kDev1, kDev2);
  remote->files[std::string(kEnvPath)] = before;
  auto r = manager()->Add(Context::Background());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Index, 3);
  envDoc doc = envDoc::parseEnv(remote->env());
  std::vector<std::string> uuids = splitList(doc.get("DEVICE_UUIDS").value());
  ASSERT_EQ(uuids.size(), 3u);
  EXPECT_EQ(uuids[0], kDev1);
  EXPECT_EQ(uuids[1], kDev2);
  std::vector<std::string> lines = doc.lines();
  // Rewritten in place, without quotes; the line after them is untouched.
  EXPECT_EQ(lines[lines.size() - 3], fmt::format("DEVICE_UUIDS={},{},{}", kDev1, kDev2, uuids[2]));
  EXPECT_THAT(lines[lines.size() - 2], ::testing::StartsWith("DEVICE_SUB_PATHS=p1,p2,"));
  EXPECT_EQ(lines.back(), "LAST=1");
  EXPECT_EQ(r->ProfileName, "acme телефон 3");
}

TEST_F(AddTest, NewValuesNeverCollideWithValuesInUse) {
  // The source first repeats the bytes of the UUID and of the path already
  // in use, then moves on.
  std::string takenUUID = NewUUID([](std::span<uint8_t> o) { std::fill(o.begin(), o.end(), 0x11); return Ok(); }).value();
  remote->files[std::string(kEnvPath)] =
      baseEnv() + "DEVICE_UUIDS=" + takenUUID + "\nDEVICE_SUB_PATHS=111111111111111111111111\n";
  int draws = 0;
  RandFunc rand = [&](std::span<uint8_t> out) {
    // Even draws repeat the taken bytes and odd ones are new. Draw 0 is refused and draw 1
    // accepted for one value, then draws 2 and 3 do the same for the other, so both the UUID and
    // the path meet a collision. In the UUID, 0x22 becomes 42 in the version byte and a2 in the
    // variant byte.
    std::fill(out.begin(), out.end(), draws++ % 2 == 0 ? 0x11 : 0x22);
    return Ok();
  };
  auto r = manager(rand)->Add(Context::Background());
  ASSERT_THAT(r, IsOk());
  envDoc doc = envDoc::parseEnv(remote->env());
  EXPECT_EQ(doc.get("DEVICE_UUIDS").value(), takenUUID + ",22222222-2222-4222-a222-222222222222");
  EXPECT_EQ(doc.get("DEVICE_SUB_PATHS").value(), "111111111111111111111111,222222222222222222222222");
}

TEST_F(AddTest, ASourceStuckOnAValueInUseWritesNothing) {
  std::string taken = NewUUID([](std::span<uint8_t> o) { std::fill(o.begin(), o.end(), 0x11); return Ok(); }).value();
  remote->files[std::string(kEnvPath)] = baseEnv() + "DEVICE_UUIDS=" + taken + "\nDEVICE_SUB_PATHS=x\n";
  RandFunc stuck = [](std::span<uint8_t> o) {
    std::fill(o.begin(), o.end(), 0x11);
    return Ok();
  };
  EXPECT_THAT(manager(stuck)->Add(Context::Background()), FailsWith(errNoFreeValue));
  // Running out of attempts must come before the first write, so not even the backup file may
  // appear.
  EXPECT_THAT(changes(), ::testing::IsEmpty());
}

TEST_F(AddTest, RefusalsBeforeAnyWriteChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(FakeRemote&)> setup;
    std::string message;
  } cases[] = {
      {"no build-sub.py", [](FakeRemote& r) { r.files.erase(std::string(kBoxHome) + "/sub/build-sub.py"); },
       ErrNoSubTools.message()},
      {"no deploy-sub.sh", [](FakeRemote& r) { r.files.erase(std::string(kBoxHome) + "/sub/deploy-sub.sh"); },
       ErrNoSubTools.message()},
      {"no drumla", [](FakeRemote& r) { r.files.erase(std::string(kBoxHome) + "/drumla"); }, ErrNoSubTools.message()},
      {"server down", [](FakeRemote& r) { r.existsErr = Error("device/ssh: Connection refused"); },
       "сервер клиента недоступен: device/ssh: Connection refused"},
      {"unreadable", [](FakeRemote& r) { r.failRead.emplace(std::string(kEnvPath), Error("device/ssh: нет доступа")); },
       "client.env не прочитан: device/ssh: нет доступа"},
      {"duplicate", [](FakeRemote& r) { r.files[std::string(kEnvPath)] += "UUID=x\n"; },
       "client.env: параметр UUID задан дважды"},
      {"lengths",
       [](FakeRemote& r) {
         r.files[std::string(kEnvPath)] += fmt::format("DEVICE_UUIDS={},{}\nDEVICE_SUB_PATHS=a\n", kDev1, kDev2);
       },
       "client.env: списки DEVICE_UUIDS и DEVICE_SUB_PATHS разной длины (2 и 1): сначала их надо выровнять"},
      {"bad uuid", [](FakeRemote& r) { r.files[std::string(kEnvPath)] += "DEVICE_UUIDS=zz\nDEVICE_SUB_PATHS=a\n"; },
       "client.env: DEVICE_UUIDS содержит некорректное значение"},
      {"scheme", [](FakeRemote& r) { r.files[std::string(kEnvPath)] = "ENTRY_SCHEME=xhttp443\nSUB_MODE=same-host\n"; },
       ErrUnsupportedScheme.message()},
  };
  for (const auto& c : cases) {
    SetUp();
    c.setup(*remote);
    // Taken after the case's setup, because several setups change client.env themselves; the
    // comparison below is with that text, not with baseEnv().
    std::string before = remote->files[std::string(kEnvPath)];
    EXPECT_THAT(manager()->Add(Context::Background()), FailsWithMessage(c.message)) << c.name;
    EXPECT_THAT(changes(), ::testing::IsEmpty()) << c.name;
    EXPECT_EQ(remote->files[std::string(kEnvPath)], before) << c.name;
  }
}

TEST_F(AddTest, FailedWritesAreNamed) {
  remote->failWrite.insert(path("/client.env.pre-device"));
  EXPECT_THAT(manager()->Add(Context::Background()),
              FailsWithMessage("резервная копия client.env не записана: device/ssh: запись файла: отказано: " +
                               path("/client.env.pre-device")));
  // The backup is written first, so when it fails client.env has not been touched yet.
  EXPECT_EQ(remote->env(), baseEnv());

  SetUp();
  remote->failWrite.insert(path("/client.env"));
  EXPECT_THAT(manager()->Add(Context::Background()),
              FailsWithMessage("client.env не записан: device/ssh: запись файла: отказано: " + path("/client.env")));
  EXPECT_EQ(remote->env(), baseEnv());
  // Here the backup had already succeeded and stays on the server, while client.env keeps its old
  // content because the fake refuses the write without storing anything.
  EXPECT_EQ(remote->files.at(path("/client.env.pre-device")), baseEnv());
}

TEST_F(AddTest, RefusedApplyPutsTheOldBytesBack) {
  // The tab, the trailing spaces, the quotes and the blank line must all come back exactly, and
  // the added device lines must be gone.
  std::string before = baseEnv() + "WEIRD='keep\tme'  \n\n";
  remote->files[std::string(kEnvPath)] = before;
  std::string output = "  начало\n" + std::string(990, 'x') + "конец\n";
  remote->stepResult["apply"] = {.Output = output, .Err = Fail("код выхода 1")};
  auto r = manager()->Add(Context::Background());
  // One line, the toolkit's last 400 bytes.
  EXPECT_THAT(r, FailsWithMessage("применение на сервере не прошло (client.env возвращён): код выхода 1; …" +
                                  std::string(390, 'x') + "конец"));
  EXPECT_EQ(remote->env(), before);
  // The last change is the write that restores the file, so nothing runs after it; the count below
  // confirms that no build was started on a refused key.
  EXPECT_THAT(changes().back(), "write " + path("/client.env"));
  EXPECT_EQ(std::count(remote->calls.begin(), remote->calls.end(), "exec " + std::string(kBoxHome) +
                                                                      "/drumla --root " + std::string(kRoot) +
                                                                      " sub build acme"),
            0);
}

TEST_F(AddTest, RefusedApplyWhoseUndoFailsSaysSo) {
  remote->stepResult["apply"] = {.Output = "xray: плохой конфиг\n", .Err = Fail("код выхода 2")};
  // The refusal is switched on only when apply starts. Set earlier, it would stop the first write
  // of client.env, and the run would end before there was anything to undo.
  remote->hold = [this](const Context&, const std::string& step) {
    if (step == "apply") remote->failWrite.insert(path("/client.env"));
  };
  EXPECT_THAT(manager()->Add(Context::Background()),
              FailsWithMessage("применение на сервере не прошло (client.env НЕ удалось вернуть): код выхода 2; "
                               "xray: плохой конфиг"));
}

TEST_F(AddTest, UndoRunsEvenWhenTheRequestWentAway) {
  CancelSource cancel;
  remote->hold = [&](const Context&, const std::string& step) {
    // FakeRemote::Write refuses a context that is done, so the restore succeeds only if it does
    // not run on the caller's canceled context.
    if (step == "apply") cancel.cancel();
  };
  remote->stepResult["apply"] = {.Output = "", .Err = Fail(ErrCanceled)};
  auto r = manager()->Add(cancel.context());
  EXPECT_THAT(r, FailsWith(ErrCanceled));
  // The message ends in "; " because the step gave no output to quote after the error.
  EXPECT_THAT(r, FailsWithMessage("применение на сервере не прошло (client.env возвращён): операция отменена; "));
  EXPECT_EQ(remote->env(), baseEnv());
}

TEST_F(AddTest, LaterFailuresSayTheKeyWasAdded) {
  struct Case {
    std::string step, message;
  } cases[] = {
      {"build", "ключ добавлен в xray, но подписка не собрана: код выхода 1; сломалось"},
      {"deploy", "ключ добавлен в xray, но подписка не выложена: код выхода 1; сломалось"},
  };
  for (const auto& c : cases) {
    SetUp();
    remote->stepResult[c.step] = {.Output = "\n сломалось \n", .Err = Fail("код выхода 1")};
    EXPECT_THAT(manager()->Add(Context::Background()), FailsWithMessage(c.message)) << c.step;
    // Once apply has succeeded the server already accepts the key, so client.env must keep it;
    // putting the old file back would make the two disagree.
    EXPECT_NE(remote->env(), baseEnv()) << "nothing is undone after apply";
  }
}

TEST_F(AddTest, ReadBackFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeRemote&)> setup;
    std::string message;
  } cases[] = {
      {"missing", [](FakeRemote& r) { r.stepResult["build"] = {.Output = "", .Err = Ok()}; },
       "ключ добавлен, но подписка устройства не прочитана: device/ssh: cat: " + std::string(kVpnDir) +
           "/sub/phone-1.txt: No such file or directory"},
      {"stale",
       [](FakeRemote& r) {
         r.stepResult["build"] = {.Output = "", .Err = Ok()};
         // The file exists but carries another UUID, as if left by an earlier build; reading it
         // without an error is therefore not enough.
         r.files[std::string(kVpnDir) + "/sub/phone-1.txt"] = subscriptionFor("старый", kDev1);
       },
       "подписка устройства собрана без нового ключа: пересборка не подхватила client.env"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.setup(*remote);
    EXPECT_THAT(manager()->Add(Context::Background()), FailsWithMessage(c.message)) << c.name;
  }

  // A file that holds the UUID but is no subscription.
  SetUp();
  remote->hold = [this](const Context&, const std::string& step) {
    // The swap waits for deploy because build has just written a correct file. Add sees the
    // swapped text, which shows that it reads the subscription after deploy. The new UUID is in
    // it, so the check for a stale file passes and the parser is what refuses it.
    if (step != "deploy") return;
    std::string uuid = envDoc::parseEnv(remote->env()).get("DEVICE_UUIDS").value();
    remote->files[path("/sub/phone-1.txt")] = "vless://" + uuid + "@h:443\n";
  };
  EXPECT_THAT(manager()->Add(Context::Background()),
              FailsWithMessage("подписка устройства не разобрана: подписка: первая строка не happ://routing/onadd/…"));
}

TEST_F(AddTest, SubscriptionLinkFromTheLastMatchingPhonesLine) {
  remote->writePhones = false;
  auto r = manager()->Add(Context::Background());
  ASSERT_THAT(r, IsOk());
  // A missing phones.txt does not fail the addition, since the key and the subscription are in
  // place; just the link stays empty.
  EXPECT_EQ(r->SubURL, "");

  SetUp();
  remote->hold = [this](const Context&, const std::string& step) {
    if (step == "deploy") {
      remote->files[path("/sub/phones.txt")] =
          "Телефон 1: https://old/\nТелефон 10: https://ten/\nТелефон 1:https://nospace/\n"
          "Телефон 1:   https://new/  \r\n";
    }
  };
  // SetUp made a new remote, so the flag has to be cleared again for it.
  remote->writePhones = false;
  r = manager()->Add(Context::Background());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->SubURL, "https://new/");
}

TEST_F(AddTest, ASecondAdditionWhileOneRunsIsRefusedAtOnce) {
  auto m = manager();
  // The started gate tells the test that the first addition is inside apply, and release keeps it
  // there. Without started, the second call could come first and get through.
  Gate started, release;
  remote->hold = [&](const Context&, const std::string& step) {
    if (step != "apply") return;
    started.open();
    release.wait();
  };
  // Starts as a failure, so the check after join passes only if the thread stored a success. The
  // thread is the one writer, and the value is read after join.
  brelt::Result<device::Result> first = Fail("не завершено");
  std::thread t([&] { first = m->Add(Context::Background()); });
  started.wait();
  // This call must return without waiting: release opens further down on this same thread, so an
  // Add that queued behind the first would hang the test.
  EXPECT_THAT(m->Add(Context::Background()), FailsWithMessage("добавление устройства уже идёт"));
  EXPECT_THAT(m->Add(Context::Background()), FailsWith(ErrBusy));
  release.open();
  t.join();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Index, 1);

  // Released on success and on failure alike.
  remote->hold = nullptr;
  EXPECT_EQ(m->Add(Context::Background()).value().Index, 2);
  // A failed addition must also give up its claim on the manager, or the call after it would be
  // refused as busy. It restores client.env too, so the next device gets index 3 and no number is
  // skipped.
  remote->stepResult["apply"] = {.Output = "", .Err = Fail("код выхода 1")};
  EXPECT_FALSE(m->Add(Context::Background()).has_value());
  remote->stepResult.clear();
  EXPECT_EQ(m->Add(Context::Background()).value().Index, 3);
}

TEST(OutputTail, TrimsAndKeepsTheLast400Bytes) {
  std::string thousand;
  // The changing letters make a cut at the wrong place visible, which a run of one character would
  // not.
  for (int i = 0; i < 1000; ++i) thousand.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(sshtools::OutputTail(thousand), "…" + thousand.substr(600));
  EXPECT_EQ(sshtools::OutputTail("\n\t" + thousand + "  \n"), "…" + thousand.substr(600));
  EXPECT_EQ(sshtools::OutputTail(std::string(400, 'z')), std::string(400, 'z'));
  // The limit applies to the kept text alone: 400 bytes pass unchanged, while 401 lose the first
  // byte and gain the ellipsis on top of the 400.
  EXPECT_EQ(sshtools::OutputTail(std::string(401, 'z')), "…" + std::string(400, 'z'));
  EXPECT_EQ(sshtools::OutputTail(" \n "), "");
}

// The toolkit speaks Russian; the 400 bytes quoted never begin in the middle
// of a letter.
TEST_F(AddTest, QuotedOutputIsCutOnALetterBoundary) {
  std::string letters;
  for (int i = 0; i < 300; ++i) letters += "Б";
  // "Б" takes two bytes, so the trimmed output is 601 bytes and its last 400 would start at byte
  // 201, the second half of a letter. That half is dropped too, which leaves 399 bytes: 199
  // letters and the x.
  remote->stepResult["build"] = {.Output = letters + "x\n", .Err = Fail("код выхода 1")};
  std::string kept;
  for (int i = 0; i < 199; ++i) kept += "Б";
  EXPECT_THAT(manager()->Add(Context::Background()),
              FailsWithMessage("ключ добавлен в xray, но подписка не собрана: код выхода 1; …" + kept + "x"));
}

TEST(NewManager, Refusals) {
  auto remote = std::make_shared<FakeRemote>();
  EXPECT_THAT(NewManager(nullptr, "/h", "/r", "acme"), FailsWith(ErrNotConfigured));
  struct Case {
    std::string home, root, slug, message;
  } cases[] = {
      {"h", "/r", "acme", "device: BoxHome и Root должны быть абсолютными"},
      {"/h", "", "acme", "device: BoxHome и Root должны быть абсолютными"},
      {"/h", "/r", "", "device: слаг клиента некорректен"},
      {"/h", "/r", "-acme", "device: слаг клиента некорректен"},
      {"/h", "/r", "Acme", "device: слаг клиента некорректен"},
      {"/h", "/r", "ac me", "device: слаг клиента некорректен"},
      {"/h", "/r", "acme/../x", "device: слаг клиента некорректен"},
  };
  // The slug becomes a directory name in envPath(), so a slash or dots in it would lead to another
  // directory. A leading hyphen, capitals and spaces are refused with the same message.
  for (const auto& c : cases) {
    EXPECT_THAT(NewManager(remote, c.home, c.root, c.slug), FailsWithMessage(c.message)) << c.home << c.root << c.slug;
  }
  // A leading digit and a hyphen further on are allowed.
  auto ok = NewManager(remote, "/h", "/r", "0acme-2");
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ((*ok)->envPath(), "/r/clients/0acme-2/vpn/client.env");
}

}  // namespace
}  // namespace brelt::device
