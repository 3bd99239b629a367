// The command-line side of the watchdog: `brelt heal` runs one reconcile pass
// and prints a line per step; `brelt unprotect` removes the lock, for a
// process with administrator rights only.
#pragma once

#include <ostream>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "oslayer/os.h"

namespace brelt::heal {

inline const Error ErrStepsFailed{Error::Sentinel, "сторож: часть шагов не удалась (см. выше)"};

// One pass with a context that never ends. `profilePath` names client.json,
// whose routing mode is then kept; empty means no profile and no routing
// step. A profile that does not load is returned unchanged. The pass logs to
// `log`; the report goes to `out`. ErrStepsFailed when some step failed.
// The pass puts the lock back even after `brelt unprotect`, and once the
// lock is in place the administrator's removal no longer holds the watchdog
// (heal/removal.h).
::brelt::Status RunHeal(std::string_view profilePath, oslayer::OS& os, std::ostream& out, const log::Logger& log);

// Checks the rights first (AuthorizeRemoval), marks the removal for the
// watchdog (heal/removal.h), then removes the lock and prints "защита снята"
// and how the lock comes back. Errors of the seam come back unchanged (the
// mark is then taken back); a mark that cannot be written leaves the lock
// untouched.
::brelt::Status RunUnprotect(oslayer::OS& os, std::ostream& out);

}  // namespace brelt::heal
