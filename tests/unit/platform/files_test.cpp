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
#include <unistd.h>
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

// A temporary left by a killed run, whatever its bytes and mode, gives way to
// a fresh file; one a folder holds stops the write before anything changes.
TEST_F(FilesTest, StaleTemporaryIsReplacedAndAFolderInItsPlaceRefused) {
  fs::path p = dir_.path() / "replay.jsonl";
  fs::path tmp = fs::path(p) += ".tmp";
  ::brelt::testing::WriteFile(tmp, "остаток прерванной записи, длиннее нового");
  fs::permissions(tmp, fs::perms::all);
  ASSERT_THAT(WriteFileAtomic(p, "новое"), IsOk());
  EXPECT_EQ(read(p), "новое");
  EXPECT_FALSE(fs::exists(tmp));
#ifndef _WIN32
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  fs::create_directory(tmp);
  auto r = WriteFileAtomic(p, "третье");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("удалить " + PathToUtf8(tmp) + ": ")) << r.error().message();
  EXPECT_EQ(read(p), "новое");
  EXPECT_TRUE(fs::is_directory(tmp));
}

// The program's own folder: made with every missing level, or an existing
// one of this user narrowed, its files kept; a file in its place refused.
TEST_F(FilesTest, EnsureOwnDirMakesOrNarrowsTheUsersFolder) {
  fs::path fresh = dir_.path() / "config" / "vpn-brelt";
  ASSERT_THAT(EnsureOwnDir(fresh), IsOk());
  EXPECT_TRUE(fs::is_directory(fresh));
  fs::path loose = dir_.path() / "loose";
  fs::create_directory(loose);
  fs::permissions(loose, fs::perms::all);
  ::brelt::testing::WriteFile(loose / "known_hosts", "x");
  ASSERT_THAT(EnsureOwnDir(loose), IsOk());
  EXPECT_EQ(read(loose / "known_hosts"), "x");
#ifndef _WIN32
  for (const fs::path& d : {fresh.parent_path(), fresh, loose}) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
#endif
  fs::path file = dir_.path() / "file";
  ::brelt::testing::WriteFile(file, "x");
  auto r = EnsureOwnDir(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "создать каталог " + PathToUtf8(file) + ": не является каталогом");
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

#ifndef _WIN32
// Links planted at the temporary name or at the target by whoever could write
// the folder are replaced, never written through: the file a link names keeps
// its bytes and mode (or is never made), and the target ends as our own file.
TEST_F(FilesTest, PlantedLinksAreNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool atTemporary;
    bool victimExists;
  } cases[] = {
      {"ссылка на чужой файл вместо .tmp", true, true},
      {"ссылка в никуда вместо .tmp", true, false},
      {"ссылка на чужой файл вместо цели", false, true},
      {"ссылка в никуда вместо цели", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path p = dir.path() / "service-token";
    fs::path tmp = fs::path(p) += ".tmp";
    fs::path victim = dir.path() / "victim";
    if (c.victimExists) {
      ::brelt::testing::WriteFile(victim, "чужое");
      fs::permissions(victim, fs::perms(0644));
    }
    fs::create_symlink(victim, c.atTemporary ? tmp : p);

    ASSERT_THAT(WriteFileAtomic(p, "наше", 0600), IsOk());
    if (c.victimExists) {
      EXPECT_EQ(read(victim), "чужое");
      EXPECT_EQ(modeOf(victim), 0644);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
    EXPECT_EQ(read(p), "наше");
    EXPECT_EQ(modeOf(p), 0600);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

// A link in the folder's place, however good the folder it names, is
// refused: it can be pointed elsewhere later. The folder it names is left as
// it was.
TEST_F(FilesTest, EnsureOwnDirRefusesALink) {
  fs::path real = dir_.path() / "real";
  fs::create_directory(real);
  fs::permissions(real, fs::perms::all);
  fs::path link = dir_.path() / "vpn-brelt";
  fs::create_directory_symlink(real, link);
  auto r = EnsureOwnDir(link);
  EXPECT_THAT(r, ::brelt::testing::FailsWith(ErrNotOwnDir));
  EXPECT_THAT(r, ::brelt::testing::FailsWithMessage(
                     "каталог " + link.string() +
                     " — символическая ссылка: брельт не хранит свои файлы по ссылке; замените её обычным каталогом"));
  EXPECT_EQ(modeOf(real), 0777);
}

// A folder of another user (made before the program ever ran, with any mode)
// is refused and left untouched: narrowing it is not ours to do, and its
// owner could plant links in it whenever they like.
TEST_F(FilesTest, EnsureOwnDirRefusesAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "отдать каталог другому пользователю может только root";
  fs::path foreign = dir_.path() / "vpn-brelt";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::permissions(foreign, fs::perms::all);
  auto r = EnsureOwnDir(foreign);
  EXPECT_THAT(r, ::brelt::testing::FailsWith(ErrNotOwnDir));
  EXPECT_THAT(r, ::brelt::testing::FailsWithMessage(
                     "каталог " + foreign.string() +
                     " принадлежит другому пользователю (uid 65534): брельт не хранит в нём свои файлы; удалите или "
                     "переименуйте этот каталог"));
  EXPECT_EQ(modeOf(foreign), 0777);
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
