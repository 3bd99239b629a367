/*
 * Tests private temporary folders, which belong to one object and vanish with it, and the writing
 * of new files that must not exist beforehand. Each test works inside a scratch parent folder, so
 * it can check what remains after destruction, explicit removal or a move. The sweep for abandoned
 * folders is tried against live, leftover, unfinished and unrelated entries side by side. On POSIX
 * systems the tests also cover exact modes under awkward umasks and the refusal to go through
 * symbolic links.
 */
#include "platform/private_dir.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "support/support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brelt::platform {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;

#ifndef _WIN32
// Uses lstat, so a symbolic link is reported itself and not its target. A failed call gives -1,
// which equals no real mode and so fails the comparison.
int permsOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the umask for the scope of a test and restores it.
class ScopedUmask {
 public:
  // umask returns the previous mask as it sets the new one, and that value is what the destructor
  // puts back. The mask belongs to the whole process, so files made by other code in this scope
  // are affected too.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};
#endif

TEST(PrivateTempDir, FreshFolderUnderTheParentNamedByThePrefix) {
  TempDir parent;
  auto a = PrivateTempDir::CreateIn(parent.path(), "brelt-t-");
  auto b = PrivateTempDir::CreateIn(parent.path(), "brelt-t-");
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->path().parent_path(), parent.path());
  EXPECT_TRUE(PathToUtf8(a->path().filename()).starts_with("brelt-t-"));
  EXPECT_NE(a->path(), b->path());
  EXPECT_TRUE(fs::is_directory(a->path()));
  EXPECT_EQ(a->file("pass"), a->path() / "pass");
}

#ifndef _WIN32
TEST(PrivateTempDir, Mode0700WhateverTheUmask) {
  TempDir parent;
  // Mask 0277 is the telling case: a plain creation with 0700 would end as 0500, without the
  // owner's write bit. Mask 0 strips nothing, so a mode wider than 0700 would show.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    ScopedUmask umask(mask);
    auto d = PrivateTempDir::CreateIn(parent.path(), "brelt-t-");
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(permsOf(d->path()), 0700) << "umask " << mask;
  }
}
#endif

TEST(PrivateTempDir, RemovedWithEverythingInsideOnEveryPath) {
  TempDir parent;
  fs::path byDestructor, byRemove, byAssignment, movedTo;
  {
    auto d = PrivateTempDir::CreateIn(parent.path(), "brelt-t-");
    ASSERT_THAT(d, IsOk());
    byDestructor = d->path();
    // A nested file makes the removal recursive; deleting an empty folder would not be enough.
    WriteFile(d->file("sub/deeper/f"), "x");
    ASSERT_THAT(WriteNewFile(d->file("pass"), "secret"), IsOk());
  }
  EXPECT_FALSE(fs::exists(byDestructor));

  auto d = PrivateTempDir::CreateIn(parent.path(), "brelt-t-");
  ASSERT_THAT(d, IsOk());
  byRemove = d->path();
  ASSERT_THAT(d->Remove(), IsOk());
  EXPECT_FALSE(fs::exists(byRemove));
  EXPECT_TRUE(d->path().empty());
  EXPECT_THAT(d->Remove(), IsOk());  // a second time is nothing to do

  auto first = PrivateTempDir::CreateIn(parent.path(), "brelt-t-");
  auto second = PrivateTempDir::CreateIn(parent.path(), "brelt-t-");
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  // Both paths are noted before the move, because afterwards first names the other folder and
  // second names none.
  byAssignment = first->path();
  movedTo = second->path();
  *first = std::move(*second);
  EXPECT_FALSE(fs::exists(byAssignment));  // the folder it held is gone
  EXPECT_EQ(first->path(), movedTo);
  EXPECT_TRUE(second->path().empty());
  // Move construction hands the folder on without deleting it, and the emptied source no longer
  // refers to it.
  PrivateTempDir taken(std::move(*first));
  EXPECT_TRUE(first->path().empty());
  EXPECT_TRUE(fs::is_directory(movedTo));
  ASSERT_THAT(taken.Remove(), IsOk());
  EXPECT_FALSE(fs::exists(movedTo));
  // Nothing may stay beside the folders either, such as a stray file in the parent.
  EXPECT_TRUE(fs::is_empty(parent.path()));
}

TEST(PrivateTempDir, CreateFailsInAMissingParent) {
  TempDir parent;
  // The parent must already exist; it is not created along the way.
  auto d = PrivateTempDir::CreateIn(parent / "missing", "brelt-t-");
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("создать временный каталог ")) << d.error().message();
}

// A folder whose owner ended without removing it goes; one whose owner lives
// stays, and so does anything that is not such a folder.
TEST(PrivateTempDir, RemoveAbandonedTakesOnlyLeftovers) {
  TempDir parent;
  // This object stays in scope past the sweep, so its folder has a living owner throughout.
  auto alive = PrivateTempDir::CreateIn(parent.path(), "brelt-swap-");
  ASSERT_THAT(alive, IsOk());
  ASSERT_THAT(WriteNewFile(alive->file("pass"), "live"), IsOk());

  // What a killed process leaves: the lock file nobody holds, and the secret.
  fs::path left = parent / "brelt-swap-left1";
  WriteFile(left / ".lock", "");
  WriteFile(left / "pass", "root-password");
  // A folder being made this very moment has no lock file yet.
  fs::path young = parent / "brelt-swap-young";
  fs::create_directories(young);
  // Other names and plain files are none of its business.
  fs::path other = parent / "brelt-other-x";
  // It has a lock file nobody holds, just like the leftover, so the prefix alone keeps it from
  // being removed.
  WriteFile(other / ".lock", "");
  WriteFile(parent / "brelt-swap-file", "f");

  PrivateTempDir::RemoveAbandonedIn(parent.path(), "brelt-swap-");

  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(ReadFile(alive->file("pass")), "live");
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other / ".lock"));
  EXPECT_EQ(ReadFile(parent / "brelt-swap-file"), "f");
}

#ifndef _WIN32
TEST(PrivateTempDir, RemoveAbandonedNeverFollowsALink) {
  TempDir parent, elsewhere;
  // With this unheld lock file the target would pass for a leftover if the sweep looked through
  // the link, whose name carries the right prefix.
  WriteFile(elsewhere / ".lock", "");
  WriteFile(elsewhere / "keep", "k");
  fs::create_directory_symlink(elsewhere.path(), parent / "brelt-swap-link");
  PrivateTempDir::RemoveAbandonedIn(parent.path(), "brelt-swap-");
  EXPECT_EQ(ReadFile(elsewhere / "keep"), "k");
  EXPECT_TRUE(fs::is_symlink(parent / "brelt-swap-link"));
}
#endif

TEST(WriteNewFile, WritesAFreshFileOnly) {
  TempDir dir;
  // The explicit length 3 carries the zero byte into the string; built from the bare literal it
  // would stop after "a".
  ASSERT_THAT(WriteNewFile(dir / "f", std::string("a\0b", 3)), IsOk());
  EXPECT_EQ(ReadFile(dir / "f"), std::string("a\0b", 3));
  auto again = WriteNewFile(dir / "f", "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("создать ")) << again.error().message();
  // The refused second write must leave the first contents whole, neither truncated nor replaced.
  EXPECT_EQ(ReadFile(dir / "f"), std::string("a\0b", 3));
}

#ifndef _WIN32
TEST(WriteNewFile, ModeIsExactlyTheOneAskedFor) {
  TempDir dir;
  struct Case {
    mode_t umask;
    // The last pair needs more than the mode given at creation: 0640 under mask 0277 would come
    // out as 0400. The first pair shows that nothing is added when the mask is empty.
    int mode;
  } cases[] = {{0, 0600}, {077, 0600}, {022, 0700}, {0277, 0640}};
  int i = 0;
  for (const Case& c : cases) {
    ScopedUmask umask(c.umask);
    // Each case needs a new name, since an existing file would be refused.
    fs::path p = dir / ("f" + std::to_string(i++));
    ASSERT_THAT(WriteNewFile(p, "x", c.mode), IsOk());
    EXPECT_EQ(permsOf(p), c.mode) << "umask " << c.umask;
  }
}

// A link planted where the file is to be made is never written through,
// dangling or not.
TEST(WriteNewFile, APlantedLinkIsRefusedAndItsTargetUntouched) {
  TempDir dir, victim;
  WriteFile(victim / "target", "precious");
  fs::create_symlink(victim / "target", dir / "pin.tmp");
  // The dangling link matters because an ordinary creating open follows it and makes the missing
  // target.
  fs::create_symlink(victim / "not-yet", dir / "dangling");
  EXPECT_FALSE(WriteNewFile(dir / "pin.tmp", "attacker's bytes").has_value());
  EXPECT_FALSE(WriteNewFile(dir / "dangling", "attacker's bytes").has_value());
  EXPECT_EQ(ReadFile(victim / "target"), "precious");
  EXPECT_FALSE(fs::exists(victim / "not-yet"));
  // The refusal leaves the link itself in place as well, rather than swapping it for a file.
  EXPECT_TRUE(fs::is_symlink(dir / "pin.tmp"));
}
#endif

}  // namespace
}  // namespace brelt::platform
