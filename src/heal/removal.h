// An administrator's removal of the lock, which the watchdog honours.
//
// `brelt unprotect` leaves a mark beside the lock script
// (%ProgramFiles%\Corvanta\lock-removed) before it removes the lock, and while
// a mark of the current boot stands the watchdog leaves a missing lock
// missing. Without it the watchdog would put the lock back within 30 seconds
// of "защита снята".
//
// Why that folder: the boot task runs the watchdog as SYSTEM while a
// `brelt serve` started by the user runs as the user, so a per-user file
// would be seen by one of them only; and a file the user could write would
// let any local process switch the lock's repair off. The lock's own folder
// is readable by every account and writable by administrators only, as the
// removal itself requires.
//
// The mark goes when the lock is applied again through brelt (the
// privileged route's apply-lock, `brelt heal`): a process that may apply the
// lock may also remove the mark. A mark written before the last boot is
// ignored, so a restart brings the lock back. The watchdog never removes the
// mark itself: a pass that saw the lock still on while `unprotect` was busy
// would otherwise undo the removal it was told about.
//
// THREAD-SAFETY: no state; each call reads or writes the file afresh.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "base/log.h"

namespace brelt::heal {

// When the machine started, by the system clock.
std::chrono::system_clock::time_point BootedAt();

class RemovalMark {
 public:
  using Clock = std::chrono::system_clock;

  explicit RemovalMark(std::filesystem::path path, std::function<Clock::time_point()> bootedAt = BootedAt);
  // Beside the lock script (oslayer::winProtectPath).
  static RemovalMark Default();

  const std::filesystem::path& path() const { return path_; }

  // Writes the mark with the instant of the removal.
  ::brelt::Status Set(Clock::time_point removedAt) const;
  // Removes the mark; none is no error.
  ::brelt::Status Clear() const;
  // A readable mark written during this boot stands.
  bool Held() const;

 private:
  std::filesystem::path path_;
  std::function<Clock::time_point()> bootedAt_;
};

// The lock is on again through brelt: clears the mark, and logs the Warn
// record "сторож: отметку о снятии замка убрать не удалось" with "err" when
// that fails (the watchdog would then go on honouring the old removal).
void ForgetRemoval(const RemovalMark& mark, const log::Logger& log);

}  // namespace brelt::heal
