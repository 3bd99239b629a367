// Output the user relies on: a key printed once, a signed command, a result
// line. A write that did not reach its destination (a full disk, a closed
// pipe) must fail the sub-command, never pass as success.
//
// THREAD-SAFETY: as the stream given.
#pragma once

#include <ostream>

#include "base/error.h"

namespace brelt {

// The text of a failed write or flush of the user's output.
inline const Error ErrOutputLost{Error::Sentinel, "стандартный вывод не записан (запись или сброс не удались)"};

// Flushes `out` and fails with ErrOutputLost when anything written to it so
// far did not get through.
Status FlushOutput(std::ostream& out);

}  // namespace brelt
