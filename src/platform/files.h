// File helpers with the program's error texts (Russian, naming the path).
//
// Modes are POSIX permission bits; on Windows they are ignored and privacy
// comes from the per-user folder's ACL.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brelt::platform {

// The whole file. Errors name the path and the system's reason.
Result<std::string> ReadFile(const std::filesystem::path& p);

// Creates the folder and its parents with `mode` (existing ones are left as they are).
Status MakeDirs(const std::filesystem::path& dir, int mode = 0700);

Status Chmod(const std::filesystem::path& p, int mode);

// THE writer of private files and of files that replace earlier content.
// The content goes to path + ".tmp", created exclusively (O_CREAT|O_EXCL|
// O_NOFOLLOW; CREATE_NEW on Windows), so a link planted under that name is
// never written through: a stale ".tmp" of a killed run is unlinked first
// (which removes a link itself, never its target). The mode is set with
// fchmod, so the umask does not narrow or widen it; every write, the flush and
// the close are checked; then the file is renamed over the target (MoveFileExW
// with replace on Windows), which replaces a link in the target's place rather
// than following it. On every failure the temporary file is removed.
//
// One writer per target at a time: callers whose file several threads or
// processes rewrite hold its FileLock around the call.
Status WriteFileAtomic(const std::filesystem::path& p, std::string_view data, int mode = 0600);

// A folder that is not this user's own to keep files in (EnsureOwnDir).
inline const Error ErrNotOwnDir{Error::Sentinel, "чужой каталог"};

// Makes `dir` the user's own private folder for the program's files: creates
// it (and missing parents) with 0700; an existing one must be a real folder,
// not a symbolic link, owned by this user (else ErrNotOwnDir, with a message
// naming the folder and what to do), and is narrowed to exactly 0700. On
// Windows the folder is created and must be a folder, not a link; its
// privacy is the per-user profile's ACL, which it inherits.
Status EnsureOwnDir(const std::filesystem::path& dir);

// Appends `data` with one write call, creating the file with `mode`.
Status AppendFile(const std::filesystem::path& p, std::string_view data, int mode = 0600);

// Removes the file; a missing file is not an error.
Status RemoveFile(const std::filesystem::path& p);

// A file opened for writing, created with `mode` and truncated: for files that
// are rewritten in place step by step (the service token).
class OutFile {
 public:
  static Result<OutFile> Create(const std::filesystem::path& p, int mode);
  Status Write(std::string_view data);
  Status Close();

  OutFile(OutFile&&) noexcept;
  OutFile& operator=(OutFile&&) noexcept;
  ~OutFile();

 private:
  struct Impl;
  explicit OutFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// An exclusive operating-system lock on a lock file, shared by every process
// of the machine that locks the same path: flock on POSIX, LockFileEx on
// Windows. Files that are replaced by rename cannot carry the lock
// themselves, so callers lock a sibling file that is never replaced (it is
// created with `mode` when missing and left in place). The lock goes with
// the object (and with the process, should it die).
//
// THREAD-SAFETY: within one process two FileLocks on one path exclude each
// other as two processes do; hold it only for short work (Acquire waits
// without a deadline).
class FileLock {
 public:
  // Waits until the lock is free and takes it.
  static Result<FileLock> Acquire(const std::filesystem::path& p, int mode = 0600);
  // Takes the lock only when it is free now; nullopt when another holds it.
  static Result<std::optional<FileLock>> TryAcquire(const std::filesystem::path& p, int mode = 0600);
  // Waits until the lock is free or `ctx` ends (its error wrapped): a short
  // poll keeps the wait cancellable without a thread of its own.
  static Result<FileLock> Acquire(const Context& ctx, const std::filesystem::path& p, int mode = 0600);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

  // Releases now; the destructor then does nothing.
  void Release();

  struct Impl;  // the platform's open handle; opaque

 private:
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelt::platform
