// Seconds since the Unix epoch, as signed envelopes, manifests and the replay
// file write them.
#pragma once

#include <chrono>
#include <cstdint>

namespace brelt {

// Whole seconds since 1970-01-01T00:00:00Z, rounded towards the past.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace brelt
