#include "platform/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/support.h"

namespace brelt::platform {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithSubstr;
using ::brelt::testing::IsOk;
using ::brelt::testing::TempDir;

// Two locks of one process on separate handles exclude each other as two
// processes' locks do; that is what lets one test stand for two processes.
TEST(FileLockTest, SecondHolderWaitsUntilTheFirstReleases) {
  TempDir dir;
  const auto path = dir / "state.lock";
  auto first = FileLock::Acquire(Context::Background(), path);
  ASSERT_THAT(first, IsOk());

  // A context already past its deadline tries once and gives up.
  EXPECT_THAT(FileLock::Acquire(Context::Background().withTimeout(std::chrono::seconds(0)), path),
              FailsWith(ErrDeadlineExceeded));
  CancelSource cancel;
  cancel.cancel();
  EXPECT_THAT(FileLock::Acquire(cancel.context(), path), FailsWith(ErrCanceled));

  auto waiter = std::async(std::launch::async, [&] { return FileLock::Acquire(Context::Background(), path); });
  first->Release();
  auto second = waiter.get();
  EXPECT_THAT(second, IsOk());
}

TEST(FileLockTest, DestroyingTheHolderReleases) {
  TempDir dir;
  const auto path = dir / "state.lock";
  { ASSERT_THAT(FileLock::Acquire(Context::Background(), path), IsOk()); }
  EXPECT_THAT(FileLock::Acquire(Context::Background().withTimeout(std::chrono::seconds(0)), path), IsOk());
}

TEST(FileLockTest, MissingFolderIsAnError) {
  TempDir dir;
  EXPECT_THAT(FileLock::Acquire(Context::Background(), dir / "missing" / "state.lock"),
              FailsWithSubstr("открыть "));
}

}  // namespace
}  // namespace brelt::platform
