/*
 * Exercises the guard that lets a nonce through once and refuses it until its expiry second is
 * over. Reserve takes the current time as an argument, so the memory-only tests use invented times
 * and need no sleeping; loading a file takes no such argument, so the file tests build their
 * expiries from the real clock. Together they pin down the JSON-lines format, sharing of one file
 * between guards, tolerance of damaged lines, and what survives a failed write or a restart.
 */
#include "command/replay_guard.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/errors.h"
#include "platform/files.h"
#include "test_support.h"
#include "support/support.h"

namespace brelt::command {
namespace {

using ::brelt::testing::IsOk;

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;
using ::brelt::testing::TempDir;

system_clock::time_point at(int64_t s, int64_t ms = 0) { return system_clock::time_point(seconds(s) + milliseconds(ms)); }

// Rounds down to whole seconds, the unit in which expiries are passed to Reserve and stored in the
// file.
int64_t nowSeconds() {
  return std::chrono::floor<seconds>(system_clock::now().time_since_epoch()).count();
}

// A failed read yields a marker text that matches no expected content, so the comparison fails
// visibly instead of passing as an empty file.
std::string readText(const std::filesystem::path& p) { return platform::ReadFile(p).value_or("<нет файла>"); }

TEST(ReplayGuard, SecondReservationRefusedUntilTheExpirySecondHasPassed) {
  auto g = NewReplayGuard("").value();
  ASSERT_TRUE(g->Reserve("n1", 1000, at(990)).has_value());

  auto again = g->Reserve("n1", 1000, at(999, 999));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrReplay));
  EXPECT_EQ(again.error().message(), "команда: уже исполнялась (replay)");

  // Within the expiry second itself the nonce is still remembered.
  EXPECT_TRUE(g->Reserve("n1", 1000, at(1000, 999)).error().is(ErrReplay));
  // At 1001 the second numbered 1000 is over, so the same nonce may be reserved again with a new
  // expiry.
  EXPECT_TRUE(g->Reserve("n1", 1500, at(1001)).has_value());
  // Reserve does not judge whether the expiry it is given has passed: n2 expires at 1000 and is
  // still accepted at 1001.
  EXPECT_TRUE(g->Reserve("n2", 1000, at(1001)).has_value()) << "another nonce is unaffected";
}

TEST(ReplayGuard, NonceExpiringThisSecondIsRefusedTwiceWithinIt) {
  auto g = NewReplayGuard("").value();
  // The record must be kept although 2000.1 is already past 2000.0. Comparing at millisecond
  // precision would drop it at once and let the second call at 2000.9 through; comparing whole
  // seconds, 2000 against 2000, keeps it.
  ASSERT_TRUE(g->Reserve("n", 2000, at(2000, 100)).has_value());
  EXPECT_TRUE(g->Reserve("n", 2000, at(2000, 900)).error().is(ErrReplay));
}

TEST(ReplayGuard, WritesOneLinePerNonceAndLoadsThemBack) {
  TempDir dir;
  // Neither parent folder exists yet, so the guard has to create both on the way to its first
  // write.
  auto path = dir / "sub/deeper/command-replay.jsonl";
  int64_t future = nowSeconds() + 3600;
  {
    auto g = NewReplayGuard(path);
    ASSERT_THAT(g, IsOk());
    ASSERT_TRUE((*g)->Reserve("b<&>", future, system_clock::now()).has_value());
    ASSERT_TRUE((*g)->Reserve("a", future + 1, system_clock::now()).has_value());
  }
  EXPECT_EQ(readText(path), "{\"n\":\"a\",\"e\":" + std::to_string(future + 1) + "}\n" +
                                "{\"n\":\"b\\u003c\\u0026\\u003e\",\"e\":" + std::to_string(future) + "}\n");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  auto restarted = NewReplayGuard(path).value();
  // The expiry passed here is one second less than the stored one and the call is still refused,
  // because the nonce alone identifies a record.
  EXPECT_TRUE(restarted->Reserve("a", future, system_clock::now()).error().is(ErrReplay));
  EXPECT_TRUE(restarted->Reserve("b<&>", future, system_clock::now()).error().is(ErrReplay));
}

// Two processes of one user, each with its own guard over the same file:
// what one let through the other refuses, and no rewrite drops the other's
// nonces, so a restart refuses them all.
TEST(ReplayGuard, GuardsOverOneFileShareEveryNonce) {
  TempDir dir;
  auto path = dir / "command-replay.jsonl";
  int64_t future = nowSeconds() + 3600;
  // Both guards are created before anything is written, so neither can learn the other's nonces
  // from its initial load. The refusals below require Reserve to look at the file again.
  auto a = NewReplayGuard(path).value();
  auto b = NewReplayGuard(path).value();

  ASSERT_TRUE(a->Reserve("n1", future, system_clock::now()).has_value());
  EXPECT_TRUE(b->Reserve("n1", future, system_clock::now()).error().is(ErrReplay));
  ASSERT_TRUE(b->Reserve("n2", future, system_clock::now()).has_value());
  // Guard a last wrote the file before b added n2. It has to merge the present content into its
  // rewrite, or n2 would be lost here.
  ASSERT_TRUE(a->Reserve("n3", future, system_clock::now()).has_value());
  EXPECT_TRUE(a->Reserve("n2", future, system_clock::now()).error().is(ErrReplay));

  std::string e = std::to_string(future);
  EXPECT_EQ(readText(path), "{\"n\":\"n1\",\"e\":" + e + "}\n{\"n\":\"n2\",\"e\":" + e +
                                "}\n{\"n\":\"n3\",\"e\":" + e + "}\n");
  auto restarted = NewReplayGuard(path).value();
  for (const char* n : {"n1", "n2", "n3"}) {
    EXPECT_TRUE(restarted->Reserve(n, future, system_clock::now()).error().is(ErrReplay)) << n;
  }
}

TEST(ReplayGuard, DamagedAndExpiredLinesAreSkippedOnLoad) {
  TempDir dir;
  auto path = dir / "command-replay.jsonl";
  int64_t future = nowSeconds() + 3600;
  // The two good records stand first and last, so a loader that gave up at the first damaged line
  // would lose good2. They also cover a CRLF ending, surrounding spaces, upper-case member names
  // and a last line without a line break.
  std::string text = "{\"n\":\"good1\",\"e\":" + std::to_string(future) + "}\r\n" +
                     "garbage {\n" +
                     "   \n" +
                     "[\"n\",1]\n" +
                     "{\"n\":\"typed\",\"e\":\"soon\"}\n" +
                     "{\"n\":\"old\",\"e\":" + std::to_string(nowSeconds() - 10) + "}\n" +
                     "  {\"N\":\"good2\",\"E\":" + std::to_string(future) + "}  ";
  ASSERT_TRUE(platform::WriteFileAtomic(path, text).has_value());

  auto g = NewReplayGuard(path);
  ASSERT_THAT(g, IsOk());
  EXPECT_TRUE((*g)->Reserve("good1", future, system_clock::now()).error().is(ErrReplay));
  EXPECT_TRUE((*g)->Reserve("good2", future, system_clock::now()).error().is(ErrReplay));
  // Acceptance shows that the expired line and the one with a text expiry left no record behind.
  EXPECT_TRUE((*g)->Reserve("old", future, system_clock::now()).has_value());
  EXPECT_TRUE((*g)->Reserve("typed", future, system_clock::now()).has_value());
}

TEST(ReplayGuard, AllExpiredFileIsRewrittenWithTheNewRecordOnly) {
  TempDir dir;
  auto path = dir / "command-replay.jsonl";
  int64_t past = nowSeconds() - 100;
  ASSERT_TRUE(platform::WriteFileAtomic(path, "{\"n\":\"x\",\"e\":" + std::to_string(past) + "}\n" +
                                                  "{\"n\":\"y\",\"e\":" + std::to_string(past + 1) + "}\n")
                  .has_value());
  auto g = NewReplayGuard(path).value();
  int64_t future = nowSeconds() + 60;
  // Expired records leave the file when a reservation rewrites it, which keeps it from growing
  // without end.
  ASSERT_TRUE(g->Reserve("z", future, system_clock::now()).has_value());
  EXPECT_EQ(readText(path), "{\"n\":\"z\",\"e\":" + std::to_string(future) + "}\n");
}

TEST(ReplayGuard, EmptyPathKeepsMemoryOnlyAndForgetsOnRestart) {
  auto g = NewReplayGuard("").value();
  ASSERT_TRUE(g->Reserve("n", nowSeconds() + 60, system_clock::now()).has_value());
  EXPECT_TRUE(g->Reserve("n", nowSeconds() + 60, system_clock::now()).error().is(ErrReplay));
  EXPECT_TRUE(NewReplayGuard("").value()->Reserve("n", nowSeconds() + 60, system_clock::now()).has_value());
}

// A folder in the way of the temporary file makes the write fail even for
// a privileged user, as an unwritable folder would.
TEST(ReplayGuard, FailedWriteKeepsNoNonceAndLeavesTheFileAsItWas) {
  TempDir dir;
  auto path = dir / "command-replay.jsonl";
  int64_t future = nowSeconds() + 600;
  auto g = NewReplayGuard(path).value();
  ASSERT_TRUE(g->Reserve("first", future, system_clock::now()).has_value());
  const std::string before = readText(path);

  auto blocker = dir / "command-replay.jsonl.tmp";
  std::filesystem::create_directory(blocker);
  // The inner folder keeps the blocker from being empty, since an empty folder could be removed
  // like a file and the write would then succeed.
  std::filesystem::create_directory(blocker / "keep");
  auto failed = g->Reserve("second", future, system_clock::now());
  ASSERT_FALSE(failed.has_value());
  // A storage failure must stay distinguishable from a replay: the nonce was refused because it
  // could not be recorded, not because it had been used.
  EXPECT_FALSE(failed.error().is(ErrReplay));
  EXPECT_EQ(readText(path), before);

  std::filesystem::remove_all(blocker);
  // Had the failed attempt stayed in memory, this retry would be refused as a replay.
  EXPECT_TRUE(g->Reserve("second", future, system_clock::now()).has_value()) << "the nonce was not kept";
  EXPECT_TRUE(g->Reserve("first", future, system_clock::now()).error().is(ErrReplay));
}

TEST(ReplayGuard, UnreadableFileOrOverlongLineStopsCreation) {
  TempDir dir;
  auto folderInTheWay = dir / "replay-is-a-folder";
  std::filesystem::create_directories(folderInTheWay / "x");
  // Creation fails rather than starting with an empty memory, which would let nonces that were
  // already used through again.
  EXPECT_FALSE(NewReplayGuard(folderInTheWay).has_value());

  auto longLine = dir / "long.jsonl";
  int64_t future = nowSeconds() + 60;
  // The valid first line does not rescue the file. Unlike a damaged line, which is skipped, one of
  // 4194305 bytes makes the whole load fail.
  std::string text = "{\"n\":\"ok\",\"e\":" + std::to_string(future) + "}\n" + std::string(4 * 1024 * 1024 + 1, 'x') + "\n";
  ASSERT_TRUE(platform::WriteFileAtomic(longLine, text).has_value());
  auto g = NewReplayGuard(longLine);
  ASSERT_FALSE(g.has_value());
  EXPECT_NE(g.error().message().find("строка длиннее 4 МиБ"), std::string::npos) << g.error().message();

  // Exactly 4 MiB is still a line.
  std::string limit = std::string(4 * 1024 * 1024, ' ') + "\n";
  ASSERT_TRUE(platform::WriteFileAtomic(longLine, limit).has_value());
  // The line break does not count towards the limit, and a line of spaces alone is skipped as
  // blank.
  EXPECT_TRUE(NewReplayGuard(longLine).has_value());
}

TEST(ReplayGuard, ConcurrentReservationsOfOneNonceLetExactlyOneThrough) {
  TempDir dir;
  auto g = NewReplayGuard(dir / "command-replay.jsonl").value();
  int64_t future = nowSeconds() + 600;
  std::atomic<int> passed{0};
  std::atomic<int> replays{0};
  // Holds the threads back until all 64 have been started, so that their calls overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      auto st = g->Reserve("same", future, system_clock::now());
      // Any other error raises neither counter, so the totals 1 and 63 also prove that no call
      // failed for another reason.
      if (st.has_value()) ++passed;
      else if (st.error().is(ErrReplay)) ++replays;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(replays.load(), 63);
}

}  // namespace
}  // namespace brelt::command
