/*
 * Summarises connect times as a median, best and worst, and grades them by the median and by how
 * many attempts were answered.
 */
#include "diag/latency.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace brelt::diag {

namespace {
constexpr int64_t kSlowMedianMs = 300;
}  // namespace

int64_t MedianMs(std::span<const int64_t> samplesMs) {
  std::vector<int64_t> sorted(samplesMs.begin(), samplesMs.end());
  // Only the middle position has to be right, so a partial ordering of a copy is enough. Four
  // samples 10, 20, 30, 40 take index 2 and give 30.
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  return sorted[sorted.size() / 2];
}

Verdict Latency(std::span<const int64_t> samplesMs, int attempts) {
  Verdict v;
  v.ID = kIDLatency;
  v.Title = kTitleLatency;
  v.Level = Level::Bad;
  if (samplesMs.empty()) {
    v.Detail = fmt::format("сервер не ответил ни на одну из {} попыток", attempts);
    return v;
  }
  std::vector<int64_t> sorted(samplesMs.begin(), samplesMs.end());
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const int64_t median = MedianMs(sorted);
  v.Detail = fmt::format("медиана {} мс, лучший {}, худший {}, ответов {} из {}", median, sorted.front(),
                         sorted.back(), n, attempts);
  bool allAnswered = static_cast<int64_t>(n) >= attempts;
  // A median of exactly 300 is still Ok and 301 is Warn; four answers out of five give Warn
  // however fast they were.
  v.Level = allAnswered && median <= kSlowMedianMs ? Level::Ok : Level::Warn;
  return v;
}

}  // namespace brelt::diag
