// A private temporary folder, and the one way to put a fresh file into it.
//
// Whatever the program writes for a moment (a file scp sends, a password an
// askpass program prints, a host-key pin on its way into a bundle) goes into
// a folder of its own under the temporary folder: created exclusively with a
// name nobody could guess (mkdtemp on POSIX; on Windows CreateDirectoryW with
// a random name from the system's generator, retried while taken), mode 0700
// (on Windows the per-user temporary folder's ACL), and removed with
// everything in it on every path: by the destructor, by Remove, and at once
// when making it private fails.
//
// A process killed while it holds such a folder cannot remove it. Each folder
// therefore holds a lock file (".lock") locked for the folder's life; a later
// start calls RemoveAbandoned with the same prefix, which removes the folders
// of this user whose lock nobody holds and leaves those of running processes
// alone.
//
// Files inside are created with WriteNewFile: exclusively (an existing file or
// a planted link makes it fail instead of being written through), with the
// given mode whatever the umask, removed again when the write fails.
//
// THREAD-SAFETY: a PrivateTempDir belongs to one owner at a time; distinct
// folders (and RemoveAbandoned) may be used from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace brelt::platform {

class PrivateTempDir {
 public:
  // A fresh folder "<temporary folder>/<prefix><random>".
  static Result<PrivateTempDir> Create(std::string_view prefix);
  // The same under another parent folder (tests).
  static Result<PrivateTempDir> CreateIn(const std::filesystem::path& parent, std::string_view prefix);

  // Removes, under the temporary folder (or `parent`), every folder named
  // prefix + anything that this user owns and no living PrivateTempDir holds.
  // Best effort: what cannot be removed now stays for the next call.
  static void RemoveAbandoned(std::string_view prefix);
  static void RemoveAbandonedIn(const std::filesystem::path& parent, std::string_view prefix);

  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir& operator=(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  // Removes the folder (errors dropped: a destructor has no one to tell).
  ~PrivateTempDir();

  // Empty once removed (or moved from).
  const std::filesystem::path& path() const { return path_; }
  // path() / name, `name` in UTF-8.
  std::filesystem::path file(std::string_view name) const;
  // Removes the folder with everything in it now.
  Status Remove();

  struct Lock;  // the held lock file; opaque
  // Defined beside Lock, in the platform's own file, so that no other
  // translation unit needs Lock complete.
  struct LockRelease {
    void operator()(Lock* lock) const;
  };
  using LockPtr = std::unique_ptr<Lock, LockRelease>;

 private:
  PrivateTempDir(std::filesystem::path path, LockPtr lock);
  std::filesystem::path path_;
  LockPtr lock_;
};

// Creates `p` exclusively — never through an existing file or a link planted
// at its name —, sets exactly `mode` (POSIX permission bits, whatever the
// umask; ignored on Windows) and writes `data`. The file is removed again when
// writing fails.
Status WriteNewFile(const std::filesystem::path& p, std::string_view data, int mode = 0600);

}  // namespace brelt::platform
