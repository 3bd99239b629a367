// An exclusive lock that the operating system keeps on a file, so that two
// processes of one user (two `brelt serve`, say) take turns on state they
// share through files. The lock belongs to the open handle: it is released
// when the FileLock is destroyed or released, and by the system when the
// process dies, so a crash never leaves it held.
//
// POSIX: flock on a descriptor of its own (two FileLocks in one process
// exclude each other too). Windows: LockFileEx on a handle of its own.
//
// THREAD-SAFETY: a FileLock belongs to one thread at a time; Acquire may be
// called from any number of threads and processes at once.
#pragma once

#include <filesystem>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace brelt::platform {

class FileLock {
 public:
  // Waits until the exclusive lock on `path` (created empty with mode 0600
  // when missing) is held, or the context ends (its error wrapped).
  static Result<FileLock> Acquire(const Context& ctx, const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

  // Releases now; the destructor then does nothing.
  void Release();

 private:
  struct Impl;
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelt::platform
