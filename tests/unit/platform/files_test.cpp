#include "platform/files.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/strings.h"
#include "platform/paths.h"
#include "unit/platform/test_support.h"
#include "support/support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brelt::platform {
namespace {

using ::brelt::testing::IsOk;

namespace fs = std::filesystem;
using ::brelt::testing::TempDir;

class FilesTest : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) {
    auto r = ReadFile(p);
    EXPECT_THAT(r, IsOk());
    return r.has_value() ? *r : std::string();
  }
  TempDir dir_;
};

TEST_F(FilesTest, AtomicReplaceLeavesNoTemporary) {
  fs::path p = dir_.path() / "файл.json";
  ASSERT_TRUE(WriteFileAtomic(p, "первое").has_value());
  ASSERT_TRUE(WriteFileAtomic(p, std::string("второе\0с нулём", 25)).has_value());
  EXPECT_EQ(read(p), std::string("второе\0с нулём", 25));
  EXPECT_FALSE(fs::exists(fs::path(p) += ".tmp"));
}

TEST_F(FilesTest, FailedReplaceRemovesTemporaryAndKeepsTarget) {
  // A folder in the target's place makes the final rename fail.
  fs::path p = dir_.path() / "target";
  fs::create_directory(p);
  fs::create_directory(p / "inside");
  auto r = WriteFileAtomic(p, "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("переименовать " + PathToUtf8(fs::path(p) += ".tmp") + " в " +
                                              PathToUtf8(p) + ": "))
      << r.error().message();
  EXPECT_FALSE(fs::exists(fs::path(p) += ".tmp"));
  EXPECT_TRUE(fs::is_directory(p / "inside"));
}

TEST_F(FilesTest, ConcurrentAppendsKeepWholeLines) {
  fs::path p = dir_.path() / "journal.jsonl";
  constexpr int kThreads = 16, kLines = 200;
  std::vector<std::future<bool>> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "поток " + std::to_string(t) + " запись " + std::to_string(i) + " " + std::string(300, 'x') + "\n";
        if (!AppendFile(p, line).has_value()) return false;
      }
      return true;
    }));
  }
  for (auto& w : writers) EXPECT_TRUE(w.get());
  std::string all = read(p);
  ASSERT_TRUE(all.ends_with("\n"));
  std::set<std::string> seen;
  all.pop_back();
  for (auto line : strings::Split(all, '\n')) {
    auto fields = strings::Fields(line);
    ASSERT_EQ(fields.size(), 5u) << line;
    EXPECT_EQ(fields[4], std::string(300, 'x'));
    seen.insert(std::string(fields[1]) + "/" + std::string(fields[3]));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(FilesTest, OutFileTruncatesAndWritesInSteps) {
  fs::path p = dir_.path() / "service-token";
  ASSERT_TRUE(WriteFileAtomic(p, "длинное старое содержимое").has_value());
  auto f = OutFile::Create(p, 0600);
  ASSERT_THAT(f, IsOk());
  ASSERT_TRUE(f->Write("abc").has_value());
  ASSERT_TRUE(f->Write("def\n").has_value());
  ASSERT_TRUE(f->Close().has_value());
  EXPECT_TRUE(f->Close().has_value());
  EXPECT_EQ(read(p), "abcdef\n");
  EXPECT_FALSE(f->Write("more").has_value());
}

TEST_F(FilesTest, MakeDirsCreatesEveryLevel) {
  fs::path deep = dir_.path() / "a" / "б" / "c";
  ASSERT_TRUE(MakeDirs(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep).has_value());
  ASSERT_TRUE(WriteFileAtomic(deep / "file", "x").has_value());
  auto r = MakeDirs(deep / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "создать каталог " + PathToUtf8(deep / "file") + ": не является каталогом");
}

TEST_F(FilesTest, ErrorsNameOperationPathAndReason) {
  fs::path missing = dir_.path() / "нет" / "файла";
  std::string reason = ": нет такого файла или каталога";
  auto read = ReadFile(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "открыть " + PathToUtf8(missing) + reason);
  auto chmod = Chmod(missing, 0600);
  ASSERT_FALSE(chmod.has_value());
  EXPECT_EQ(chmod.error().message(), "сменить права " + PathToUtf8(missing) + reason);
  auto append = AppendFile(missing, "x");
  ASSERT_FALSE(append.has_value());
  EXPECT_EQ(append.error().message(), "открыть " + PathToUtf8(missing) + reason);
  auto out = OutFile::Create(missing, 0600);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "открыть " + PathToUtf8(missing) + reason);
  auto atomic = WriteFileAtomic(missing, "x");
  ASSERT_FALSE(atomic.has_value());
  EXPECT_EQ(atomic.error().message(), "открыть " + PathToUtf8(fs::path(missing) += ".tmp") + reason);

  EXPECT_TRUE(RemoveFile(missing).has_value());
  EXPECT_TRUE(RemoveFile(dir_.path() / "absent").has_value());
}

TEST_F(FilesTest, RemoveFileRemoves) {
  fs::path p = dir_.path() / "f";
  ASSERT_TRUE(AppendFile(p, "x").has_value());
  ASSERT_TRUE(RemoveFile(p).has_value());
  EXPECT_FALSE(fs::exists(p));
}

#ifndef _WIN32
int modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

TEST_F(FilesTest, ModesAreExactWhateverTheUmask) {
  mode_t old = ::umask(077);
  fs::path p = dir_.path() / "secret";
  EXPECT_TRUE(WriteFileAtomic(p, "x", 0644).has_value());
  EXPECT_EQ(modeOf(p), 0644);
  EXPECT_TRUE(WriteFileAtomic(p, "y", 0600).has_value());
  EXPECT_EQ(modeOf(p), 0600);
  ::umask(022);

  fs::path token = dir_.path() / "token";
  ASSERT_TRUE(WriteFileAtomic(token, "x", 0644).has_value());
  auto f = OutFile::Create(token, 0600);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(modeOf(token), 0600);

  fs::path log = dir_.path() / "log";
  ASSERT_TRUE(AppendFile(log, "x", 0600).has_value());
  EXPECT_EQ(modeOf(log), 0600);

  int parentBefore = modeOf(dir_.path());
  ASSERT_TRUE(MakeDirs(dir_.path() / "a" / "b", 0700).has_value());
  EXPECT_EQ(modeOf(dir_.path() / "a"), 0700);
  EXPECT_EQ(modeOf(dir_.path() / "a" / "b"), 0700);
  EXPECT_EQ(modeOf(dir_.path()), parentBefore);

  ASSERT_TRUE(Chmod(log, 0640).has_value());
  EXPECT_EQ(modeOf(log), 0640);
  ::umask(old);
}
#endif

// Two holders of one lock file exclude each other (flock and LockFileEx
// both treat two opens in one process like two processes); the lock goes
// with the object and the file stays.
TEST_F(FilesTest, FileLockExcludesASecondHolderUntilReleased) {
  fs::path p = dir_.path() / "state.jsonl.lock";
  {
    auto acquired = FileLock::Acquire(p);
    ASSERT_THAT(acquired, IsOk());
    std::optional<FileLock> first(std::move(*acquired));
    EXPECT_TRUE(fs::exists(p));
    auto second = FileLock::TryAcquire(p);
    ASSERT_THAT(second, IsOk());
    EXPECT_FALSE(second->has_value());

    // A waiter gets the lock once the first holder lets go.
    std::promise<bool> got;
    std::thread waiter([&] { got.set_value(FileLock::Acquire(p).has_value()); });
    first.reset();
    EXPECT_TRUE(got.get_future().get());
    waiter.join();
  }
  auto again = FileLock::TryAcquire(p);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->has_value());
  EXPECT_TRUE(fs::exists(p));

  auto missing = FileLock::Acquire(dir_.path() / "нет" / "x.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("открыть ")) << missing.error().message();
}

}  // namespace
}  // namespace brelt::platform
