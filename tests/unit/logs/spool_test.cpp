/*
 * Checks the daily journal files of a spool by their effects on disk: which file an event lands
 * in, the exact bytes and modes written, and what listing, rotation and the newest write time
 * report. The shared fixture opens a spool in a temporary folder and keeps its own handle on the
 * Redactor, so a test can register secrets after the spool exists and still see them masked.
 * Events mostly carry fixed times, which lets the tests spell out file names and whole lines.
 * Tests that need a killed writer, another time zone or many threads build that situation
 * themselves and then read the day's file back.
 */
#include "logs/spool.h"

#include <atomic>
#include <ctime>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "unit/logs/appender.h"
#include "unit/logs/test_util.h"
#include "support/support.h"

namespace brelt::logs {
namespace {

using ::brelt::testing::IsOk;

using namespace std::chrono;
using namespace std::chrono_literals;
using ::brelt::testing::TempDir;
namespace fs = std::filesystem;

using ::brelt::logs::testing::at;

// Zero padding is part of the name: 2 January 2024 gives events-2024-01-02.jsonl, and the listing
// test below shows that an unpadded month is not taken for a journal file.
std::string todayFileName(const Instant& now) {
  year_month_day d = now.Date();
  return fmt::format("events-{:04d}-{:02d}-{:02d}.jsonl", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

class SpoolTest : public ::testing::Test {
 protected:
  // The Redactor has to exist first because NewSpool refuses a null one. A fatal failure here
  // keeps the test body from running, so tests may dereference spool_ without a check.
  void SetUp() override {
    red_ = std::make_shared<Redactor>();
    auto s = NewSpool(dir_.path() / "logs", red_);
    ASSERT_THAT(s, IsOk());
    spool_ = *s;
  }

  // Names are converted from UTF-8 explicitly because one test uses full-width digits, which a
  // plain narrow string would not carry reliably on Windows.
  fs::path file(std::string_view name) const { return spool_->Dir() / platform::Utf8ToPath(name); }

  // Keeps the order Files() returned, so an ElementsAre match on the result also checks sorting. A
  // failed listing is recorded as a test failure and yields an empty list, since a function that
  // returns a value cannot use the ASSERT macros.
  std::vector<std::string> fileNames() {
    auto files = spool_->Files();
    EXPECT_TRUE(files.has_value());
    std::vector<std::string> names;
    for (const fs::path& p : files.value_or(std::vector<fs::path>{})) {
      EXPECT_EQ(p.parent_path(), spool_->Dir());
      names.push_back(platform::PathToUtf8(p.filename()));
    }
    return names;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the spool before the folder
  // object it writes under.
  TempDir dir_;
  std::shared_ptr<Redactor> red_;
  std::shared_ptr<Spool> spool_;
};

TEST(NewSpoolTest, RefusesWhatCannotMakeAJournal) {
  TempDir dir;
  auto noDir = NewSpool("", std::make_shared<Redactor>());
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().message(), "logs: каталог спула не задан");

  auto noRedactor = NewSpool(dir.path() / "logs", nullptr);
  ASSERT_FALSE(noRedactor.has_value());
  EXPECT_EQ(noRedactor.error().message(), "logs: редактор секретов обязателен (без него спул мог бы унести секрет)");
  // The refusal must come before the folder is made: a rejected call leaves nothing on disk.
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));

  ::brelt::testing::WriteFile(dir.path() / "blocker", "a file where a folder should be");
  // A regular file in the parent's place makes creating the folder impossible whatever the user's
  // rights. Just the prefix is compared, so the wording after it may vary.
  auto blocked = NewSpool(dir.path() / "blocker" / "logs", std::make_shared<Redactor>());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().message(), ::testing::StartsWith("logs: каталог спула: "));
}

TEST_F(SpoolTest, CreatesFolderWithParents) {
  EXPECT_TRUE(fs::is_directory(dir_.path() / "logs"));
#ifndef _WIN32
  // Masking with perms::all leaves out the set-id and sticky bits, so the comparison is against
  // plain 0700.
  EXPECT_EQ(fs::status(spool_->Dir()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

TEST_F(SpoolTest, AppendsOneLinePerEventToTheFileOfItsDate) {
  Event first;
  // The fraction is written without trailing zeros: 250 ms becomes ".25", and the whole second of
  // the next event gets no fraction at all.
  first.Time = at(2024, 7, 1, 10h + 250ms);
  first.Kind = "heal";
  first.Msg = "проход самолечения";
  // Added as failed, then changed, but expected in the file as changed, then failed: fields are
  // written in key order, not in order of insertion.
  first = std::move(first).With("failed", "false").With("changed", "true");
  ASSERT_TRUE(spool_->Append(first).has_value());
  Event second;
  second.Time = at(2024, 7, 1, 11h);
  second.Kind = "lock";
  ASSERT_TRUE(spool_->Append(second).has_value());

  EXPECT_EQ(::brelt::testing::ReadFile(file("events-2024-07-01.jsonl")),
            "{\"time\":\"2024-07-01T10:00:00.25Z\",\"kind\":\"heal\",\"msg\":\"проход самолечения\","
            "\"fields\":{\"changed\":\"true\",\"failed\":\"false\"}}\n"
            "{\"time\":\"2024-07-01T11:00:00Z\",\"kind\":\"lock\"}\n");
  EXPECT_THAT(fileNames(), ::testing::ElementsAre("events-2024-07-01.jsonl"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file("events-2024-07-01.jsonl")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// What an append finds in the day's file and what the file holds after it.
TEST_F(SpoolTest, TornTailGetsItsLineEndBeforeTheNextEvent) {
  Event ev;
  ev.Time = at(2024, 7, 1, 12h);
  ev.Kind = "lock";
  const std::string line = "{\"time\":\"2024-07-01T12:00:00Z\",\"kind\":\"lock\"}\n";
  const std::string whole = "{\"time\":\"2024-07-01T11:00:00Z\",\"kind\":\"heal\"}\n";
  // Cut inside the kind value. The append must not repair or drop such a fragment: it stays as a
  // broken line of its own, closed by a line feed.
  const std::string torn = "{\"time\":\"2024-07-01T11:30:00Z\",\"kind\":\"he";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"empty file", "", line},
      {"whole lines", whole, whole + line},
      {"torn tail", whole + torn, whole + torn + "\n" + line},
      {"only a fragment", torn, torn + "\n" + line},
      {"carriage return is no line end", whole + "\r", whole + "\r\n" + line},
  };
  // The file is replaced behind the back of one open spool, and the case before a torn one ends in
  // a line feed. An append therefore has to look at the file's last byte each time; a remembered
  // state would give wrong results here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::brelt::testing::WriteFile(file("events-2024-07-01.jsonl"), c.before);
    ASSERT_TRUE(spool_->Append(ev).has_value());
    EXPECT_EQ(::brelt::testing::ReadFile(file("events-2024-07-01.jsonl")), c.after);
  }
}

// A process killed in the middle of appending a long line leaves its head
// without a line feed; the next event still gets a whole line of its own.
TEST(SpoolKilledAppenderTest, NextEventIsNotGluedToTheTornLine) {
#ifdef _WIN32
  GTEST_SKIP() << "под wine TerminateProcess не обрывает начатую запись файла (в 20 попытках из 20 строка "
                  "дописывалась целиком): wine завершает процесс иначе, чем ядро по kill -9; оборванный хвост "
                  "здесь проверяет TornTailGetsItsLineEndBeforeTheNextEvent";
#endif
  TempDir dir;
  fs::path logsDir = dir.path() / "logs";
  fs::path day = logsDir / "events-2026-01-02.jsonl";
  // The yardstick for spotting a half-written line. With lines of 1000 bytes, a size of 3000 means
  // three whole lines and 3400 a write under way. This holds as long as the appender keeps writing
  // this same event and the encoded line counts its line feed.
  const size_t lineBytes = EncodeLine(testing::AppenderEvent()).value().size();
  auto self = platform::ExecutablePath();
  ASSERT_TRUE(self.has_value());
  platform::ProcessSpec spec;
  // Built beside this test, with the same extension (".exe" or none).
  spec.program = platform::PathToUtf8(self->parent_path() / ("logs_appender" + self->extension().string()));
  spec.args = {platform::PathToUtf8(logsDir)};

  // The kill may land between two writes; then the file is whole and the
  // appender is started again, until a kill has torn a line.
  std::string before;
  // The empty `before` starts the first attempt; after that, a file ending in a line feed means
  // the kill missed and another try is due.
  for (int attempt = 0; attempt < 20 && (before.empty() || before.back() == '\n'); ++attempt) {
    // Lines of an earlier attempt must go, or the size seen below could belong to the old file.
    fs::remove_all(logsDir);
    CancelSource stop;
    std::atomic<bool> ended = false;
    // Written by the runner thread and read here after join(), which orders the two accesses.
    // `ended` is polled while the thread runs, so it has to be atomic.
    Result<platform::ProcessResult> run = platform::ProcessResult{};
    std::thread runner([&] {
      run = platform::Run(stop.context(), spec);
      ended = true;
    });
    // Killed as soon as a line is seen half written: the file's size is not
    // a whole number of lines while the write is under way.
    for (std::error_code ec; !ended;) {
      // Until the appender has created the file this call fails and returns the largest uintmax_t,
      // so the error code is tested before the remainder.
      uintmax_t size = fs::file_size(day, ec);
      if (!ec && size % lineBytes != 0) break;
    }
    // Cancel before join: the runner sits in Run until the process is gone. The join in turn comes
    // before the assertion, because leaving the test with a joinable thread would terminate the
    // whole program.
    stop.cancel();
    runner.join();
    // An error is the wanted outcome of a cancelled run; a value means the appender finished by
    // itself.
    ASSERT_FALSE(run.has_value()) << "the appender ended by itself: " << run->exitCode << " " << run->err;
    before = ::brelt::testing::ReadFile(day);
  }
  ASSERT_FALSE(before.empty());
  ASSERT_NE(before.back(), '\n') << "no kill tore a line in 20 attempts";

  // This spool has no memory of the killed writer, so it can learn of the torn tail just from the
  // file.
  auto spool = NewSpool(logsDir, std::make_shared<Redactor>());
  ASSERT_TRUE(spool.has_value());
  Event next;
  next.Time = at(2026, 1, 2, 4h);
  next.Kind = "lock";
  ASSERT_TRUE((*spool)->Append(next).has_value());

  std::string after = ::brelt::testing::ReadFile(day);
  // Checking the old content first makes the remainder below exactly what the append added. Its
  // leading line feed closes the torn line. If the file had shrunk, this assertion would fail
  // before the second substr could throw.
  ASSERT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.substr(before.size()), "\n{\"time\":\"2026-01-02T04:00:00Z\",\"kind\":\"lock\"}\n");
}

TEST_F(SpoolTest, FileDateFollowsTheEventsOwnZone) {
  // 22:00 UTC on 30 June is already 1 July at +03:00; New makes UTC times,
  // which is what keeps files on UTC days.
  Event ev;
  ev.Kind = "network";
  ev.Time = at(2024, 6, 30, 22h).In(3h);
  ASSERT_TRUE(spool_->Append(ev).has_value());
  EXPECT_EQ(::brelt::testing::ReadFile(file("events-2024-07-01.jsonl")),
            "{\"time\":\"2024-07-01T01:00:00+03:00\",\"kind\":\"network\"}\n");
}

// The clock is read on both sides of the append, and the stamp must lie between the two readings,
// ends included. Midnight may pass in between, so either day's file name is accepted.
TEST_F(SpoolTest, ZeroTimeIsStampedAtAppendIntoTodaysUtcFile) {
  Instant before = Instant::Now();
  Event ev;
  ev.Kind = "heal";
  ASSERT_TRUE(spool_->Append(ev).has_value());
  Instant after = Instant::Now();

  std::vector<std::string> names = fileNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::AnyOf(todayFileName(before), todayFileName(after)));
  auto lines = testing::lines(::brelt::testing::ReadFile(file(names[0])));
  ASSERT_EQ(lines.size(), 1u);
  auto v = json::Parse(lines[0]);
  ASSERT_TRUE(v.has_value());
  auto stamped = Instant::Parse(std::string(v->as_object().at("time").as_string()));
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->Offset(), 0s);
  // This also demands that the written time keeps the clock's precision: a stamp cut to whole
  // milliseconds could fall before `before`.
  EXPECT_FALSE(stamped->Before(before));
  EXPECT_FALSE(after.Before(*stamped));
}

TEST_F(SpoolTest, EmptyMessageAndFieldsAreLeftOut) {
  Event ev;
  ev.Time = at(2024, 1, 2, 3h);
  ev.Kind = "command";
  ev.Fields = {};
  ASSERT_TRUE(spool_->Append(ev).has_value());
  EXPECT_EQ(::brelt::testing::ReadFile(file("events-2024-01-02.jsonl")),
            "{\"time\":\"2024-01-02T03:00:00Z\",\"kind\":\"command\"}\n");
}

// Messages and field values are masked, while the kind and the field keys are written as given.
// The key "hunter2" with the value "ok" shows that a secret used as a key neither changes the key
// nor hides its value.
TEST_F(SpoolTest, RedactsBeforeWriting) {
  red_->RegisterSecret("hunter2");
  Event ev;
  ev.Time = at(2024, 1, 2, 3h);
  ev.Kind = "hunter2";
  ev.Msg = "x hunter2 y";
  ev = std::move(ev).With("root_password", "hunter2").With("hunter2", "ok");
  ASSERT_TRUE(spool_->Append(ev).has_value());
  EXPECT_EQ(::brelt::testing::ReadFile(file("events-2024-01-02.jsonl")),
            "{\"time\":\"2024-01-02T03:00:00Z\",\"kind\":\"hunter2\",\"msg\":\"x [вырезано] y\","
            "\"fields\":{\"hunter2\":\"ok\",\"root_password\":\"[вырезано]\"}}\n");
}

TEST_F(SpoolTest, ExistingFileIsNarrowedToOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "modes are POSIX bits; Windows relies on the per-user folder's ACL";
#else
  ::brelt::testing::WriteFile(file("events-2024-01-02.jsonl"), "");
  // Set explicitly to 0644 so that the starting mode does not depend on the umask. The append must
  // bring an existing file down to 0600, not just create new files that way.
  fs::permissions(file("events-2024-01-02.jsonl"), fs::perms::owner_read | fs::perms::owner_write |
                                                       fs::perms::group_read | fs::perms::others_read);
  Event ev;
  ev.Time = at(2024, 1, 2, 3h);
  ASSERT_TRUE(spool_->Append(ev).has_value());
  EXPECT_EQ(fs::status(file("events-2024-01-02.jsonl")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(SpoolTest, AppendFailures) {
  Event bad;
  // One year past the last that four digits can hold, so encoding the event is what fails.
  bad.Time = at(10000, 1, 1, 0h);
  auto encoded = spool_->Append(bad);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().message(), "logs: сериализация события: год 10000 вне диапазона [0,9999]");

  // A folder under the day's file name makes the open fail even for a user whom permission bits
  // would not stop.
  fs::create_directory(file("events-2024-01-02.jsonl"));
  Event blocked;
  blocked.Time = at(2024, 1, 2, 3h);
  auto opened = spool_->Append(blocked);
  ASSERT_FALSE(opened.has_value());
  EXPECT_THAT(opened.error().message(), ::testing::StartsWith("logs: файл спула: "));
}

// Sets the machine's zone for one test, the C library told at once.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // The value is copied at once because changing the environment may invalidate the pointer from
    // getenv. `old_` stays unset if TZ was absent, which keeps that apart from a TZ set to an
    // empty string.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::brelt::testing::SetEnv("TZ", tz);
    // The C library may go on using the zone it has cached until it is told to read TZ again.
    tzsetNow();
  }
  ~ScopedZone() {
    ::brelt::testing::SetEnv("TZ", old_);
    tzsetNow();
  }

 private:
  static void tzsetNow() {
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
  }
  std::optional<std::string> old_;
};

TEST_F(SpoolTest, UtcDayBoundaryWhateverTheLocalZone) {
  struct Case {
    const char* tz;
    seconds offset;
  };
  // POSIX zone strings count westward, so "ABC-14" is UTC+14 and "XYZ+12" is UTC-12. At +14 the
  // late event falls on 10 March local time, and at -12 the midnight event falls on 9 March, so
  // naming files by local date would fail in both passes.
  for (const Case& c : {Case{"ABC-14", 14h}, Case{"XYZ+12", -12h}}) {
    ScopedZone zone(c.tz);
    // Without this check a zone name the platform ignored would let the test pass without testing
    // anything.
    ASSERT_EQ(Instant::Now().Local().Offset(), c.offset) << c.tz << " did not take effect";
    Event late;
    late.Kind = "lock";
    late.Time = at(2024, 3, 9, 23h + 59min + 59s + 999ms);
    Event midnight;
    midnight.Kind = "lock";
    midnight.Time = at(2024, 3, 10, 0h);
    ASSERT_TRUE(spool_->Append(late).has_value());
    ASSERT_TRUE(spool_->Append(midnight).has_value());
  }
  EXPECT_THAT(fileNames(), ::testing::ElementsAre("events-2024-03-09.jsonl", "events-2024-03-10.jsonl"));
  // Two equal lines, one from each zone's pass.
  EXPECT_EQ(::brelt::testing::ReadFile(file("events-2024-03-09.jsonl")),
            "{\"time\":\"2024-03-09T23:59:59.999Z\",\"kind\":\"lock\"}\n"
            "{\"time\":\"2024-03-09T23:59:59.999Z\",\"kind\":\"lock\"}\n");
  EXPECT_EQ(::brelt::testing::ReadFile(file("events-2024-03-10.jsonl")),
            "{\"time\":\"2024-03-10T00:00:00Z\",\"kind\":\"lock\"}\n"
            "{\"time\":\"2024-03-10T00:00:00Z\",\"kind\":\"lock\"}\n");
}

TEST_F(SpoolTest, ConcurrentAppendsKeepEveryLineWhole) {
  constexpr int kThreads = 32;
  constexpr int kPerThread = 200;
  red_->RegisterSecret("SECRETXYZ");
  const Instant t = at(2024, 5, 5, 12h);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    // `n` is captured by value because the loop goes on changing it while the thread runs. The
    // references stay valid since the threads are joined before these locals go away.
    threads.emplace_back([&, n] {
      for (int i = 0; i < kPerThread; ++i) {
        Event ev;
        ev.Time = t;
        ev.Kind = "heal";
        // The part before the first space, such as "3-17", identifies the event. The padding runs
        // from 0 to 300 bytes, so lines differ in length and mixed writes would show as broken
        // JSON.
        ev.Msg = fmt::format("{}-{} SECRETXYZ {}", n, i, std::string(static_cast<size_t>(i % 7) * 50, 'x'));
        if (!spool_->Append(std::move(ev).With("n", std::to_string(n))).has_value()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::string text = ::brelt::testing::ReadFile(file("events-2024-05-05.jsonl"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::set<std::string> seen;
  for (const std::string& l : testing::lines(text)) {
    auto v = json::Parse(l);
    ASSERT_TRUE(v.has_value()) << "not a whole JSON line: " << l;
    std::string msg(v->as_object().at("msg").as_string());
    // insert() reports false for an id already seen, which catches a line written twice. The final
    // size of 32 * 200 = 6400 shows that none was lost.
    EXPECT_TRUE(seen.insert(msg.substr(0, msg.find(' '))).second) << "twice: " << msg;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(text.find("SECRETXYZ"), std::string::npos);
}

// Secrets planted anywhere in messages and values, and sensitive keys in any
// case inside longer keys, never reach the file.
TEST_F(SpoolTest, NoPlantedSecretOrSensitiveValueReachesTheFile) {
  // A fixed seed, so that a failure comes back when the same build is run again.
  std::mt19937 rng(20240701);
  auto pick = [&](std::string_view from, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(from[rng() % from.size()]);
    return out;
  };
  // Secrets use letters that no JSON structure, time, replacement text or
  // (upper-cased) sensitive key holds, so any hit in the file is a leak.
  const std::string_view secretLetters = "BFGJMQUX";
  // Holds characters JSON must escape and two multi-byte letters. pick() takes single bytes and
  // may cut such a letter in half, so the lines must still parse when the text is not valid UTF-8.
  const std::string_view filler = "abc xyz-_.:/\\\"<>&\n\t\x01é я";
  const std::vector<std::string> words = {"password", "passwd", "pwd", "secret", "token", "private", "privkey",
                                          "private_key", "apikey", "api_key", "credential", "passphrase",
                                          "ssh_key", "sshkey"};
  std::vector<std::string> secrets;
  for (int i = 0; i < 40; ++i) {
    // Between 4 and 15 letters. A short secret may turn up inside a longer one, and masking must
    // cope with that too.
    secrets.push_back(pick(secretLetters, 4 + rng() % 12));
    red_->RegisterSecret(secrets.back());
  }
  // One to five secrets, each after 0 to 5 bytes of filler. With no filler two secrets touch, so
  // masking cannot rely on word boundaries.
  auto plant = [&] {
    std::string text;
    for (int parts = 1 + rng() % 5; parts > 0; --parts) {
      text += pick(filler, rng() % 6);
      text += secrets[rng() % secrets.size()];
    }
    return text + pick(filler, rng() % 6);
  };
  auto randomCase = [&](std::string w) {
    for (char& c : w) {
      if (rng() % 2 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return w;
  };
  // Keys can repeat between events, so the map may end up with fewer than 300 entries. The check
  // below asks just whether a key is present, so an overwritten value does no harm.
  std::map<std::string, std::string> sensitiveValues;  // key → planted value
  for (int i = 0; i < 300; ++i) {
    Event ev;
    ev.Time = at(2024, 8, 8, 8h);
    ev.Kind = "heal";
    ev.Msg = plant();
    // Gives keys such as "b_PaSSwdx_", with the sensitive word in mixed case between harmless
    // letters.
    std::string key = pick("abc_", rng() % 4) + randomCase(words[rng() % words.size()]) + pick("_xyz", rng() % 4);
    // "VALUE" is not a registered secret, so it can disappear only because its key is sensitive.
    // None of the key words contains a U, so a key cannot cause a false hit.
    std::string value = "VALUE" + std::to_string(i) + plant();
    sensitiveValues[key] = value;
    // The second field has a harmless key, so its value tests the masking of registered secrets
    // alone.
    ev = std::move(ev).With(key, value).With("reason" + std::to_string(i), plant());
    ASSERT_TRUE(spool_->Append(ev).has_value());
  }

  std::string text = ::brelt::testing::ReadFile(file("events-2024-08-08.jsonl"));
  for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_EQ(text.find("VALUE"), std::string::npos);
  int sensitiveSeen = 0;
  for (const std::string& l : testing::lines(text)) {
    auto v = json::Parse(l);
    ASSERT_TRUE(v.has_value()) << l;
    for (const auto& [key, value] : v->as_object().at("fields").as_object()) {
      if (!Redactor::isSensitiveKey(key)) continue;
      ++sensitiveSeen;
      // The case of each key was random, so finding it in the map proves that it was written
      // letter for letter.
      EXPECT_TRUE(sensitiveValues.contains(std::string(key))) << "keys are written unchanged: " << key;
      EXPECT_EQ(value.as_string(), kRedacted) << key;
    }
  }
  // One sensitive field per event. The count guards against a pass in which the loop above found
  // nothing to check.
  EXPECT_EQ(sensitiveSeen, 300);
}

TEST_F(SpoolTest, FilesListsOnlyJournalNamesSorted) {
  // Month 13 is listed because listing looks at the shape of the name, not at the calendar. Where
  // the file system ignores case, the .JSONL name reopens the lower-case file made earlier, so the
  // expected list is the same.
  for (const char* name : {"events-2024-06-01.jsonl", "events-2024-05-31.jsonl", "events-2024-13-01.jsonl",
                           "events-2024-06-01.jsonl.bak", "shipped.json", "events-2024-6-01.jsonl",
                           "xevents-2024-06-01.jsonl", "events-2024-06-01.JSONL", "events-２０２４-06-01.jsonl"}) {
    ::brelt::testing::WriteFile(file(name), "{}\n");
  }
  // A valid journal name on a folder must not be listed.
  fs::create_directory(file("events-2024-04-01.jsonl"));
  EXPECT_THAT(fileNames(),
              ::testing::ElementsAre("events-2024-05-31.jsonl", "events-2024-06-01.jsonl", "events-2024-13-01.jsonl"));
}

TEST_F(SpoolTest, FilesFailsWhenTheFolderIsGone) {
  // A missing folder must be reported as an error and not pass for an empty journal; LastWrite
  // hands on the same listing error.
  fs::remove_all(spool_->Dir());
  auto files = spool_->Files();
  ASSERT_FALSE(files.has_value());
  EXPECT_THAT(files.error().message(), ::testing::StartsWith("logs: чтение каталога спула: "));
  auto last = spool_->LastWrite();
  ASSERT_FALSE(last.has_value());
  EXPECT_THAT(last.error().message(), ::testing::StartsWith("logs: чтение каталога спула: "));
}

TEST_F(SpoolTest, RotateRemovesFilesBeforeTheUtcDayCutOff) {
  const char* names[] = {"events-2024-04-30.jsonl", "events-2024-05-31.jsonl", "events-2024-06-01.jsonl",
                         "events-2024-07-01.jsonl", "events-2024-13-01.jsonl", "events-2024-00-10.jsonl",
                         "events-2024-05-01.jsonl.bak", "shipped.json"};
  struct Case {
    const char* name;
    Instant now;
  };
  // 1 July less 30 days is 1 June, and a file of that very day stays. Comparing with 1 June 10:00
  // instead of the start of the day would remove it. In the +14:00 case the local date is 2 July,
  // so a cut-off by local date would remove it as well and give a count of 3.
  const Case cases[] = {
      {"now in UTC", at(2024, 7, 1, 10h)},
      // The same moment written in a zone where it is already the next day.
      {"now in a far zone", at(2024, 7, 1, 10h).In(14h)},
      {"just before midnight UTC", at(2024, 7, 1, 23h + 59min + 59s)},
  };
  for (const Case& c : cases) {
    // Written anew for each case because the previous rotation removed two of them.
    for (const char* name : names) ::brelt::testing::WriteFile(file(name), "{}\n");
    Outcome out = spool_->Rotate(c.now, 30 * 24h);
    EXPECT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(out.count, 2) << c.name;
    EXPECT_FALSE(fs::exists(file("events-2024-04-30.jsonl"))) << c.name;
    EXPECT_FALSE(fs::exists(file("events-2024-05-31.jsonl"))) << c.name;
    // Months 13 and 00 match the name pattern but give no date, so rotation leaves these files
    // alone however old they look.
    for (const char* kept : {"events-2024-06-01.jsonl", "events-2024-07-01.jsonl", "events-2024-13-01.jsonl",
                             "events-2024-00-10.jsonl", "events-2024-05-01.jsonl.bak", "shipped.json"}) {
      EXPECT_TRUE(fs::exists(file(kept))) << c.name << ": " << kept;
    }
  }
  // One day later, 1 June falls out.
  Outcome next = spool_->Rotate(at(2024, 7, 2, 0h), 30 * 24h);
  EXPECT_EQ(next.count, 1);
  EXPECT_FALSE(fs::exists(file("events-2024-06-01.jsonl")));
}

TEST_F(SpoolTest, RotateListingErrorGivesCountZero) {
  fs::remove_all(spool_->Dir());
  Outcome out = spool_->Rotate(at(2024, 7, 1, 10h), 30 * 24h);
  EXPECT_EQ(out.count, 0);
  ASSERT_FALSE(out.ok());
  // `err` is dereferenced only after the assertion above has established that there is one.
  EXPECT_THAT(out.err->message(), ::testing::StartsWith("logs: чтение каталога спула: "));
}

TEST_F(SpoolTest, FileDateParsesOnlyCalendarDates) {
  EXPECT_EQ(Spool::fileDate("/x/events-2024-02-29.jsonl"), at(2024, 2, 29, 0h));
  // The first day of year 1 is also the zero Instant, so a missing date has to be told by nullopt
  // and not by IsZero().
  EXPECT_EQ(Spool::fileDate("events-0001-01-01.jsonl"), Instant());
  // 2023 is not a leap year, unlike 2024 above, so 29 February is refused.
  EXPECT_EQ(Spool::fileDate("/x/events-2023-02-29.jsonl"), std::nullopt);
  EXPECT_EQ(Spool::fileDate("/x/events-2024-13-01.jsonl"), std::nullopt);
  EXPECT_EQ(Spool::fileDate("/x/shipped.json"), std::nullopt);
  EXPECT_EQ(spool_->fileFor(at(2024, 2, 29, 23h)), spool_->Dir() / "events-2024-02-29.jsonl");
}

TEST_F(SpoolTest, LastWriteIsTheNewestFileTimeInTheLocalZone) {
  // A folder without journal files is a success with the zero time, not an error.
  auto none = spool_->LastWrite();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->IsZero());

  ::brelt::testing::WriteFile(file("events-2024-06-01.jsonl"), "{}\n");
  ::brelt::testing::WriteFile(file("events-2024-06-02.jsonl"), "{}\n");
  ::brelt::testing::WriteFile(file("shipped.json"), "{}\n");
  // The file clock may count from another epoch than the system clock, hence the conversion.
  auto setTime = [&](std::string_view name, sys_seconds t) {
    fs::last_write_time(file(name), file_clock::from_sys(t));
  };
  // The base is 08:00, which gives 09:00 for the 1 June file, 07:00 for the 2 June file and 13:00
  // for shipped.json. The answer must be 09:00, the latest among the journal files.
  const sys_seconds newest = sys_days{2024y / June / 2d} + 8h;
  setTime("events-2024-06-01.jsonl", newest + 1h);  // the date in the name does not matter
  setTime("events-2024-06-02.jsonl", newest - 1h);
  setTime("shipped.json", newest + 5h);  // not a journal file
  auto last = spool_->LastWrite();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Seconds(), newest + 1h);
  EXPECT_EQ(*last, Instant::FromSys(newest + 1h).Local());
}

}  // namespace
}  // namespace brelt::logs
