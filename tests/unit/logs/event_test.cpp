/*
 * Checks how an event becomes one JSON line and how events are built. Most tests start from
 * fixedEvent, change a member or chain With, and compare the encoded bytes with a literal, so
 * member order, escapes and the closing newline are all pinned. New reads the clock, so it is
 * tested against a time range instead. The last test covers the error path, where the time cannot
 * be written.
 */
#include "logs/event.h"

#include <gtest/gtest.h>

namespace brelt::logs {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The time is fixed so that expected lines can be literals; its 450ms appear as ".45" because
// trailing zeros are dropped.
Event fixedEvent() {
  Event ev;
  ev.Time = Instant::FromCivil(2024y / March / 5d, 1h + 2min + 3s + 450ms);
  ev.Kind = "heal";
  return ev;
}

// A failed encoding is recorded without stopping the caller, so value_or supplies a string for the
// comparison that follows.
std::string line(const Event& ev) {
  auto got = EncodeLine(ev);
  EXPECT_TRUE(got.has_value()) << got.error().message();
  return got.value_or("");
}

TEST(EventTest, LineHasMembersInOrderAndLeavesOutEmptyOnes) {
  struct Case {
    const char* name;
    Event ev;
    const char* want;
  };
  // Byte order puts "B" (0x42) before "a" (0x61), and "я", whose UTF-8 starts with 0xD1, after
  // "z".
  const Case cases[] = {
      {"kind only", fixedEvent(), R"({"time":"2024-03-05T01:02:03.45Z","kind":"heal"})"
                                  "\n"},
      {"empty kind is still written", [] { Event e = fixedEvent(); e.Kind = ""; return e; }(),
       R"({"time":"2024-03-05T01:02:03.45Z","kind":""})"
       "\n"},
      {"message", [] { Event e = fixedEvent(); e.Msg = "проход самолечения"; return e; }(),
       R"({"time":"2024-03-05T01:02:03.45Z","kind":"heal","msg":"проход самолечения"})"
       "\n"},
      {"fields in byte order of keys",
       fixedEvent().With("b", "2").With("a", "1").With("B", "3").With("я", "4").With("z", "5"),
       R"({"time":"2024-03-05T01:02:03.45Z","kind":"heal","fields":{"B":"3","a":"1","b":"2","z":"5","я":"4"}})"
       "\n"},
      {"zone offset kept", [] { Event e = fixedEvent(); e.Time = e.Time.In(3h); return e; }(),
       R"({"time":"2024-03-05T04:02:03.45+03:00","kind":"heal"})"
       "\n"},
      {"zero instant", [] { Event e = fixedEvent(); e.Time = Instant(); return e; }(),
       R"({"time":"0001-01-01T00:00:00Z","kind":"heal"})"
       "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(line(c.ev), c.want) << c.name;
}

TEST(EventTest, StringsUseExactlyTheProgramsEscapes) {
  Event ev = fixedEvent();
  ev.Kind = "k<>&";
  ev.Msg = std::string("q\"b\\n\nr\rt\tb\bf\f") + '\x01' + '\x1f' + '\x7f' + "<>&" + "\u2028\u2029" + "é/" +
           "\xff" + "\xc3(" + "\xe2\x82" + std::string(1, '\0') + "end";
  ev = std::move(ev).With("key\"<", "v\u2028");
  EXPECT_EQ(line(ev),
            "{\"time\":\"2024-03-05T01:02:03.45Z\",\"kind\":\"k\\u003c\\u003e\\u0026\","
            "\"msg\":\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f\\u003c\\u003e\\u0026\\u2028\\u2029é/"
            "\\ufffd\\ufffd(\\ufffd\\ufffd\\u0000end\","
            "\"fields\":{\"key\\\"\\u003c\":\"v\\u2028\"}}\n");
}

TEST(EventTest, WithAddsReplacesAndIgnoresEmptyKey) {
  Event base = fixedEvent();
  Event one = base.With("op", "apply-lock");
  EXPECT_TRUE(base.Fields.empty()) << "With on a copy leaves the original alone";
  EXPECT_EQ(one.Fields, (std::map<std::string, std::string>{{"op", "apply-lock"}}));
  Event replaced = one.With("op", "remove-lock");
  EXPECT_EQ(replaced.Fields.at("op"), "remove-lock");
  EXPECT_EQ(replaced.Fields.size(), 1u);
  Event same = one.With("", "ignored");
  EXPECT_EQ(same.Fields, one.Fields);
}

TEST(EventTest, NewIsNowInUtcWithoutFields) {
  Instant before = Instant::Now();
  Event ev = New("lock", "замок переустановлен (apply-lock)");
  Instant after = Instant::Now();
  EXPECT_EQ(ev.Kind, "lock");
  EXPECT_EQ(ev.Msg, "замок переустановлен (apply-lock)");
  EXPECT_TRUE(ev.Fields.empty());
  EXPECT_EQ(ev.Time.Offset(), 0s);
  // Negated Before on both sides accepts equal clock readings, which a coarse clock can return.
  EXPECT_FALSE(ev.Time.Before(before));
  EXPECT_FALSE(after.Before(ev.Time));
}

TEST(EventTest, TimeOutsideRfc3339FailsToEncode) {
  Event ev = fixedEvent();
  ev.Time = Instant::FromCivil(10000y / January / 1d, 0h);
  auto got = EncodeLine(ev);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "год 10000 вне диапазона [0,9999]");
}

}  // namespace
}  // namespace brelt::logs
