// How long a TCP connect to the client's server takes, as a verdict over the
// timed attempts the service made.
#pragma once

#include <cstdint>
#include <span>

#include "diag/verdict.h"

namespace brelt::diag {

// The median of connect times: for an even count the upper of the two
// middle values. `samplesMs` must not be empty.
int64_t MedianMs(std::span<const int64_t> samplesMs);

// Verdict "latency" over the connect times of the attempts that succeeded
// (whole milliseconds) out of `attempts` made: "bad" when none answered,
// "warn" when one went unanswered or the median is above 300 ms, else "ok".
Verdict Latency(std::span<const int64_t> samplesMs, int attempts);

}  // namespace brelt::diag
