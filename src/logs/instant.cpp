/*
 * Turns moments into RFC 3339 text and back, and does the arithmetic between them. Parse checks
 * the text and hands the civil reading to FromCivil, which moves midnight to UTC and lets Add put
 * in the time of day. Format and String go the other way, through civilOf and formatWith. Add, Sub
 * and Before compute on UTC seconds and nanoseconds, so the offset does not affect them. Divisions
 * that may meet negative numbers go through floorDiv, which keeps nsec_ within 0..999'999'999
 * before 1970 too.
 */
#include "logs/instant.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace brelt::logs {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Rounds toward minus infinity, where C++ division rounds toward zero: floorDiv(-1, 86'400) is -1,
// not 0, so the second before 1970 falls on the day before.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The machine's offset from UTC at that moment; 0 where the C library has no
// answer (moments it cannot represent).
int32_t localOffsetAt(int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &t) != 0) return 0;
  // tm holds local time; reading it back as if it were UTC shifts it by the offset. In a zone
  // three hours east, 12:00 UTC becomes 15:00 and the difference is 10800.
  std::time_t asUTC = _mkgmtime(&tm);
  if (asUTC == static_cast<std::time_t>(-1)) return 0;
  return static_cast<int32_t>(asUTC - t);
#else
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
#endif
}

bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

struct Civil {
  year_month_day date;
  int64_t secondOfDay;
};

Civil civilOf(int64_t sec, int32_t offset) {
  int64_t local = sec + offset;
  int64_t day = floorDiv(local, kSecondsPerDay);
  return {year_month_day{sys_days{days{day}}}, local - day * kSecondsPerDay};
}

std::string formatWith(const Civil& c, int32_t nsec, int32_t offset) {
  int y = static_cast<int>(c.date.year());
  std::string out = y < 0 ? fmt::format("-{:04d}", -y) : fmt::format("{:04d}", y);
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<unsigned>(c.date.month()),
                     static_cast<unsigned>(c.date.day()), c.secondOfDay / 3600, c.secondOfDay / 60 % 60,
                     c.secondOfDay % 60);
  if (nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    // Drops the trailing zeros: 120'000'000 leaves "12". As nsec is not 0, a nonzero digit exists
    // and the fraction cannot end up empty.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  if (offset == 0) return out + "Z";
  int32_t abs = offset < 0 ? -offset : offset;
  // RFC 3339 offsets have no seconds; like other writers, they are dropped.
  return out + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

}  // namespace

Instant Instant::FromSys(std::chrono::sys_time<std::chrono::nanoseconds> t, seconds offset) {
  int64_t ns = t.time_since_epoch().count();
  Instant i;
  i.sec_ = floorDiv(ns, kNanosPerSecond);
  i.nsec_ = static_cast<int32_t>(ns - i.sec_ * kNanosPerSecond);
  i.offset_ = static_cast<int32_t>(offset.count());
  return i;
}

Instant Instant::FromCivil(year_month_day date, std::chrono::nanoseconds timeOfDay, seconds offset) {
  int64_t daySeconds = sys_days{date}.time_since_epoch().count() * kSecondsPerDay;
  Instant i;
  // A zone east of UTC is ahead, so its midnight comes earlier: 2025-03-01T00:00 at +03:00 is
  // 2025-02-28T21:00:00Z.
  i.sec_ = daySeconds - offset.count();
  i.nsec_ = 0;
  i.offset_ = static_cast<int32_t>(offset.count());
  return i.Add(timeOfDay);
}

Instant Instant::Now() {
  return FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

Result<Instant> Instant::Parse(std::string_view s) {
  auto bad = [&] { return Failf("время не в форме RFC 3339: \"{}\"", s); };
  int y, mo, d, h, mi, se;
  // The shortest form, ending in "Z", has 20 characters, so this length test must stand first: it
  // makes positions 0 to 19 readable.
  if (s.size() < 20 || !digitsAt(s, 0, 4, y) || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || s[10] != 'T' || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, se)) {
    return bad();
  }
  year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                      std::chrono::day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    // Counted before any arithmetic: a tenth digit would already be refused,
    // and a long run of them would overflow the accumulator.
    if (n == 0 || n > 9) return bad();
    for (size_t k = start; k < pos; ++k) nsec = nsec * 10 + (s[k] - '0');
    // Scales the fraction to nanoseconds: ".5" has n = 1, and eight more tenfold steps make it
    // 500'000'000.
    for (size_t k = n; k < 9; ++k) nsec *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else {
    int oh, om;
    // The length test comes first so that the sign, colon and digits can be read; it also refuses
    // text that ends without a zone.
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digitsAt(s, pos + 1, 2, oh) ||
        s[pos + 3] != ':' || !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return bad();
  return FromCivil(date, std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(se) + std::chrono::nanoseconds(nsec),
                   seconds(offset));
}

bool Instant::IsZero() const { return sec_ == kZeroSeconds && nsec_ == 0; }

Instant Instant::In(seconds offset) const {
  Instant i = *this;
  i.offset_ = static_cast<int32_t>(offset.count());
  return i;
}

Instant Instant::Local() const { return In(seconds(localOffsetAt(sec_))); }

Instant Instant::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  int64_t wholeSeconds = floorDiv(ns, kNanosPerSecond);
  Instant i = *this;
  i.sec_ += wholeSeconds;
  int64_t nsec = int64_t{nsec_} + (ns - wholeSeconds * kNanosPerSecond);
  // Both parts are below one second, so one carry is enough. Adding -500 ms to nsec_ 200'000'000
  // splits into -1 s and +500'000'000 ns, giving 700'000'000 with no carry.
  if (nsec >= kNanosPerSecond) {
    nsec -= kNanosPerSecond;
    ++i.sec_;
  }
  i.nsec_ = static_cast<int32_t>(nsec);
  return i;
}

std::chrono::nanoseconds Instant::Sub(const Instant& earlier) const {
  using Limits = std::numeric_limits<int64_t>;
  int64_t ds = sec_ - earlier.sec_;
  int64_t dn = int64_t{nsec_} - earlier.nsec_;
  int64_t total = 0;
  // Nanoseconds in int64_t span about 292 years either way, so the distance from a present-day
  // time to the zero instant overflows. An overflow needs ds in the billions, so its sign alone
  // picks the limit.
  if (__builtin_mul_overflow(ds, kNanosPerSecond, &total) || __builtin_add_overflow(total, dn, &total)) {
    return std::chrono::nanoseconds(ds < 0 ? Limits::min() : Limits::max());
  }
  return std::chrono::nanoseconds(total);
}

bool Instant::Before(const Instant& other) const {
  return sec_ < other.sec_ || (sec_ == other.sec_ && nsec_ < other.nsec_);
}

Instant Instant::TruncateDayUTC() const {
  Instant i;
  // Flooring takes times before 1970 back to the start of their day: second -1 gives -86'400.
  // nsec_ and offset_ keep their default 0.
  i.sec_ = floorDiv(sec_, kSecondsPerDay) * kSecondsPerDay;
  return i;
}

year_month_day Instant::Date() const { return civilOf(sec_, offset_).date; }

Result<std::string> Instant::Format() const {
  Civil c = civilOf(sec_, offset_);
  int y = static_cast<int>(c.date.year());
  // The year is the one in the instant's zone: 9999-12-31T23:00:00Z at +02:00 reads as year 10000
  // and is refused.
  if (y < 0 || y > 9999) return Failf("год {} вне диапазона [0,9999]", y);
  if (offset_ <= -kSecondsPerDay || offset_ >= kSecondsPerDay) {
    return Failf("смещение пояса вне диапазона: {} с", offset_);
  }
  return formatWith(c, nsec_, offset_);
}

std::string Instant::String() const { return formatWith(civilOf(sec_, offset_), nsec_, offset_); }

}  // namespace brelt::logs
