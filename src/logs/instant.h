// Instant: a moment with nanosecond resolution together with the zone it is
// expressed in (a fixed offset east of UTC), and its RFC 3339 text.
//
// The journal writes times as RFC 3339 with up to nine fraction digits,
// trailing zeros dropped, and "Z" for UTC or "+hh:mm"/"-hh:mm" otherwise.
// The zero instant (a default-constructed Instant) is 0001-01-01T00:00:00Z and
// stands for "never"; it lies far outside what sys_time<nanoseconds> can hold,
// so the moment is kept as whole seconds since 1970 plus a nanosecond part.
//
// THREAD-SAFETY: a value type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::logs {

class Instant {
 public:
  // The zero instant, 0001-01-01T00:00:00Z.
  Instant() = default;

  static Instant FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t,
                         std::chrono::seconds offset = std::chrono::seconds(0));
  // The wall-clock reading `date` + `timeOfDay` in the zone `offset` east of
  // UTC; `date` must be a calendar date (ok()).
  static Instant FromCivil(std::chrono::year_month_day date, std::chrono::nanoseconds timeOfDay,
                           std::chrono::seconds offset = std::chrono::seconds(0));
  // The current time in UTC.
  static Instant Now();
  // RFC 3339 as Format writes it (fraction of 1..9 digits optional).
  static Result<Instant> Parse(std::string_view text);

  bool IsZero() const;
  std::chrono::seconds Offset() const { return std::chrono::seconds(offset_); }

  // The same moment in another zone.
  Instant UTC() const { return In(std::chrono::seconds(0)); }
  Instant In(std::chrono::seconds offset) const;
  // The same moment in the machine's zone at that moment.
  Instant Local() const;

  Instant Add(std::chrono::nanoseconds d) const;
  // this − earlier, saturated at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Instant& earlier) const;
  bool Before(const Instant& other) const;
  // The same moment in UTC, cut down to a whole UTC day.
  Instant TruncateDayUTC() const;

  // The calendar date in the instant's own zone.
  std::chrono::year_month_day Date() const;
  // The moment in whole seconds, UTC.
  std::chrono::sys_seconds Seconds() const { return std::chrono::sys_seconds(std::chrono::seconds(sec_)); }

  // RFC 3339. Fails when the year in the instant's zone lies outside
  // 0000..9999 or the offset is a day or more, which the form cannot express.
  Result<std::string> Format() const;
  // As Format; out-of-range years are written with as many digits as they need.
  std::string String() const;

  // Same moment and same zone.
  friend bool operator==(const Instant&, const Instant&) = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec_ = kZeroSeconds;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;            // 0..999'999'999
  int32_t offset_ = 0;          // seconds east of UTC
};

}  // namespace brelt::logs
