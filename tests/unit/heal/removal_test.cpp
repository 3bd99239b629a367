/*
 * Checks the file that marks a lock's removal, and the boot instant that decides whether the mark
 * still counts. A RemovalMark pairs a path with a boot function; the tests put the path in a
 * temporary folder and mostly pass a fake boot instant, then fill the file by hand or through Set
 * and ask Held. A mark counts when it is a readable time no earlier than the boot, less some
 * slack. ForgetRemoval clears the mark and turns a failed clearing into one warning.
 */
#include "heal/removal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/support.h"
#include "unit/heal/log_capture.h"

namespace brelt::heal {
namespace {

using namespace std::chrono_literals;
using Clock = RemovalMark::Clock;
using ::brelt::testing::IsOk;
using ::brelt::testing::TempDir;

TEST(RemovalMarkTest, HeldOnlyForAReadableMarkOfThisBoot) {
  TempDir dir;
  const Clock::time_point booted = Clock::now() - 1h;
  RemovalMark mark(dir / "lock-removed", [booted] { return booted; });
  auto secs = [](Clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool held;
  };
  // With the boot at T, a mark of T-2s still holds and one of T-600s does not, so the slack lies
  // somewhere between. The newline after the number is optional, but any other trailing text makes
  // the mark unreadable, which counts as not held.
  const Case cases[] = {
      {"no mark", std::nullopt, false},
      {"written during this boot", secs(booted + 10min) + "\n", true},
      {"written within the slack of the boot instant", secs(booted - 2s), true},
      {"written before the last boot", secs(booted - 10min) + "\n", false},
      {"not a number", "вчера\n", false},
      {"number with more after it", secs(booted + 10min) + " x\n", false},
      {"negative", "-5\n", false},
      {"beyond any clock", "99999999999999999\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // Each case starts without a file, or one with no content would see its predecessor's.
    std::filesystem::remove(mark.path());
    if (c.content) ::brelt::testing::WriteFile(mark.path(), *c.content);
    EXPECT_EQ(mark.Held(), c.held) << c.name;
  }
}

TEST(RemovalMarkTest, SetThenClear) {
  TempDir dir;
  RemovalMark mark(dir / "lock-removed", [] { return Clock::now() - 1h; });
  ASSERT_THAT(mark.Set(Clock::now()), IsOk());
  EXPECT_TRUE(mark.Held());
  ASSERT_THAT(mark.Clear(), IsOk());
  EXPECT_FALSE(mark.Held());
  EXPECT_FALSE(std::filesystem::exists(mark.path()));
  EXPECT_THAT(mark.Clear(), IsOk()) << "no mark is no error";
}

TEST(RemovalMarkTest, DefaultLivesBesideTheLockScript) {
  TempDir dir;
  ::brelt::testing::ScopedEnv programs("ProgramFiles", platform::PathToUtf8(dir.path()));
  EXPECT_EQ(RemovalMark::Default().path(), dir.path() / "Corvanta" / "lock-removed");
}

TEST(RemovalMarkTest, BootedAtLiesInThePast) {
  Clock::time_point booted = BootedAt();
  EXPECT_LE(booted, Clock::now());
  EXPECT_GT(booted, Clock::time_point(std::chrono::seconds(0)));
}

TEST(ForgetRemovalTest, ClearsTheMarkOrWarns) {
  TempDir dir;
  RemovalMark mark(dir / "lock-removed");
  ASSERT_THAT(mark.Set(Clock::now()), IsOk());
  testing::LogCapture quiet;
  ForgetRemoval(mark, quiet.logger());
  EXPECT_FALSE(std::filesystem::exists(mark.path()));
  EXPECT_THAT(quiet.records(), ::testing::IsEmpty());

  // A folder in the mark's place cannot be removed as a file.
  std::filesystem::create_directories(mark.path() / "inside");
  // A fresh capture, so the single record can come only from the second call.
  testing::LogCapture logs;
  ForgetRemoval(mark, logs.logger());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_THAT(logs.records()[0],
              ::testing::StartsWith("level=WARN msg=\"сторож: отметку о снятии замка убрать не удалось\" err="));
}

}  // namespace
}  // namespace brelt::heal
