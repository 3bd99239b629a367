/*
 * Pins the behaviour of Instant, a moment paired with a zone offset: its RFC 3339 text in both
 * directions, its zero value, its arithmetic and its day truncation. The offset affects the text
 * and the calendar date, while differences and the zero check depend on the moment alone.
 * Formatting and parsing return a value or an error, and the tests fix the exact error texts.
 */
#include "logs/instant.h"

#include <gtest/gtest.h>

#include "unit/logs/test_util.h"

namespace brelt::logs {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

using ::brelt::logs::testing::at;

TEST(InstantTest, FormatsRfc3339) {
  struct Case {
    const char* name;
    Instant t;
    const char* want;
  };
  // The civil time passed to at is local to the offset: 23:30 with 3h prints as 23:30+03:00, not
  // shifted. The parentheses in -(5h + 30min) negate both parts, giving -05:30.
  const Case cases[] = {
      {"zero instant", Instant(), "0001-01-01T00:00:00Z"},
      {"whole second", at(2024, 7, 1, 10h), "2024-07-01T10:00:00Z"},
      {"trailing zeros dropped", at(2024, 3, 5, 1h + 2min + 3s + 120ms), "2024-03-05T01:02:03.12Z"},
      {"one nanosecond", at(2024, 3, 5, 1ns), "2024-03-05T00:00:00.000000001Z"},
      {"nine digits", at(2024, 3, 5, 999999999ns), "2024-03-05T00:00:00.999999999Z"},
      {"east offset", at(2024, 12, 31, 23h + 30min, 3h), "2024-12-31T23:30:00+03:00"},
      {"west offset with minutes", at(2024, 1, 1, 0h, -(5h + 30min)), "2024-01-01T00:00:00-05:30"},
      {"year zero", at(0, 1, 1, 0h), "0000-01-01T00:00:00Z"},
      {"before 1970", Instant::FromSys(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms),
       "1969-12-31T23:59:59.5Z"},
  };
  for (const Case& c : cases) {
    auto got = c.t.Format();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(c.t.String(), c.want) << c.name;
  }
}

TEST(InstantTest, FormatRefusesWhatRfc3339CannotHold) {
  auto y10k = at(10000, 1, 1, 0h).Format();
  ASSERT_FALSE(y10k.has_value());
  EXPECT_EQ(y10k.error().message(), "год 10000 вне диапазона [0,9999]");
  // The year is the one in the instant's own zone.
  EXPECT_FALSE(at(9999, 12, 31, 23h, 0s).In(2h).Format().has_value());
  // The offset's hour field ends at 23, so a 24h zone has no RFC 3339 form even though the year
  // fits.
  EXPECT_FALSE(at(2024, 1, 1, 0h).In(24h).Format().has_value());
}

TEST(InstantTest, ZeroAndNow) {
  EXPECT_TRUE(Instant().IsZero());
  EXPECT_TRUE(Instant().In(3h).IsZero());
  Instant now = Instant::Now();
  EXPECT_FALSE(now.IsZero());
  EXPECT_EQ(now.Offset(), 0s);
  EXPECT_TRUE(Instant().Before(now));
}

TEST(InstantTest, ZoneChangesTextAndDateNotMoment) {
  Instant utc = at(2024, 6, 30, 22h);
  // 22:00 UTC plus 3h is 01:00 the next day, so the date moves from June 30 to July 1.
  Instant east = utc.In(3h);
  EXPECT_EQ(east.String(), "2024-07-01T01:00:00+03:00");
  EXPECT_EQ(east.Date(), 2024y / July / 1d);
  EXPECT_EQ(utc.Date(), 2024y / June / 30d);
  EXPECT_EQ(east.Sub(utc), 0ns);
  EXPECT_EQ(east.UTC(), utc);
}

TEST(InstantTest, ArithmeticAndDayTruncation) {
  Instant t = at(2024, 7, 1, 10h + 1ns);
  EXPECT_EQ(t.Add(-1ns - 10h).String(), "2024-07-01T00:00:00Z");
  EXPECT_EQ(t.Add(14h - 1ns).String(), "2024-07-02T00:00:00Z");
  EXPECT_EQ(t.Sub(at(2024, 6, 30, 10h)), 24h + 1ns);
  EXPECT_EQ(at(2024, 6, 30, 10h).Sub(t), -(24h + 1ns));
  // In zone +14h this moment already falls on July 2, yet the result is July 1 because the day is
  // cut in UTC.
  EXPECT_EQ(t.In(14h).TruncateDayUTC().String(), "2024-07-01T00:00:00Z");
  // Moments before 1970 must round down: this one is 23h before the epoch, and rounding towards
  // zero would land on 1970-01-01.
  EXPECT_EQ(at(1969, 12, 31, 1h).TruncateDayUTC().String(), "1969-12-31T00:00:00Z");
  // The zero instant is a UTC midnight too.
  EXPECT_EQ(Instant().TruncateDayUTC(), Instant());
  // Far apart moments saturate instead of wrapping.
  EXPECT_EQ(Instant::Now().Sub(Instant()), nanoseconds::max());
  // A signed 64-bit nanosecond count spans about 292 years each way, far less than the distance
  // from year 1 to now.
  EXPECT_EQ(Instant().Sub(Instant::Now()), nanoseconds::min());
}

TEST(InstantTest, ParsesWhatItWrites) {
  const char* texts[] = {
      "0001-01-01T00:00:00Z", "2024-03-05T01:02:03.12Z", "2024-03-05T00:00:00.000000001Z",
      "2024-12-31T23:30:00+03:00", "2024-01-01T00:00:00-05:30",
  };
  for (const char* text : texts) {
    auto got = Instant::Parse(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message();
    EXPECT_EQ(got->String(), text);
  }
  EXPECT_TRUE(Instant::Parse("0001-01-01T00:00:00Z")->IsZero());
}

TEST(InstantTest, ParseRefusesOtherForms) {
  // Some entries have the right shape but impossible values, such as February 30 or hour 24.
  // Others break the grammar: a dot without digits, more than nine fraction digits, an offset
  // without its colon, or text after the Z.
  const char* texts[] = {
      "",
      "2024-03-05",
      "2024-03-05 01:02:03Z",
      "2024-02-30T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-03-05T24:00:00Z",
      "2024-03-05T01:02:03.Z",
      "2024-03-05T01:02:03.1234567890Z",
      "2026-01-01T00:00:00.49000000000000088889Z",
      "2024-03-05T01:02:03",
      "2024-03-05T01:02:03+0300",
      "2024-03-05T01:02:03Zjunk",
  };
  for (const char* text : texts) {
    auto got = Instant::Parse(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), std::string("время не в форме RFC 3339: \"") + text + "\"");
  }
}

}  // namespace
}  // namespace brelt::logs
