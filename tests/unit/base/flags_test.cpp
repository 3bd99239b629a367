/*
 * Checks command-line option parsing, the usage text, and the reading and writing of durations.
 * SignOptions holds both the target variables and the FlagSet that points at them: parse sends
 * argv through the set, and a test then reads the targets, the leftover arguments and the printed
 * text. Parsing changes the targets in place, so table rows build a new SignOptions to start again
 * from the defaults. One usage text, kUsage, is the expectation for direct calls, for complaints
 * and for help alike.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace brelt::flags {
namespace {

using namespace std::chrono_literals;

// One option of each kind, as a sub-command would define them.
struct SignOptions {
  std::string key;
  std::string op = "ping";
  bool force = false;
  bool v = false;
  std::chrono::nanoseconds ttl = 5min;
  std::vector<std::string> args;
  // The constructor gives fs the addresses of the members above, so the object has to stay where
  // it was built: after a move, fs would still write into the old one.
  FlagSet fs{"brelt sign"};

  SignOptions() {
    // The back-quoted word becomes the argument's name in the usage text and loses its quotes in
    // the description, hence "-key файл" in kUsage.
    fs.String("key", &key, "`файл` закрытого ключа");
    fs.String("op", &op, "имя команды");
    fs.Bool("force", &force, "не спрашивать");
    fs.Bool("v", &v, "подробный вывод");
    fs.Duration("ttl", &ttl, "срок жизни команды");
    fs.StringList("arg", &args, "аргумент k=v\n(можно повторять)");
  }

  // argv carries no program name; its first element is already an option or an argument.
  Status parse(std::vector<std::string> argv) { return fs.Parse(argv, out); }
  std::ostringstream out;
};

using Strings = std::vector<std::string>;

// Each row gives the whole state expected after argv, so options the row leaves out are checked to
// have kept their defaults. Option reading stops at the first plain argument, at a lone "-", or
// just after "--". The rest goes to Args() unread, which is why {"x", "-force"} leaves force
// false.
TEST(FlagsTest, ParsingRules) {
  struct Case {
    Strings argv;
    std::string key, op;
    bool force;
    Strings args, rest;
  };
  // An option that needs a value takes the next element even when it starts with a dash: "-key",
  // "-force" sets key to "-force". A Bool takes a value only through "=", so "-force", "true"
  // leaves "true" as an argument. Only the first "=" splits, so "--key=k=.pem" yields "k=.pem".
  const Case cases[] = {
      {{}, "", "ping", false, {}, {}},
      {{"-key", "k.pem", "x"}, "k.pem", "ping", false, {}, {"x"}},
      {{"--key=k=.pem", "--op", "swap"}, "k=.pem", "swap", false, {}, {}},
      {{"-key="}, "", "ping", false, {}, {}},
      {{"-force", "x", "-n", "1"}, "", "ping", true, {}, {"x", "-n", "1"}},
      {{"-force", "true"}, "", "ping", true, {}, {"true"}},
      {{"-force", "--force=false"}, "", "ping", false, {}, {}},
      {{"-force=0"}, "", "ping", false, {}, {}},
      {{"-key", "-force"}, "-force", "ping", false, {}, {}},
      {{"--", "-force"}, "", "ping", false, {}, {"-force"}},
      {{"-force", "--", "--"}, "", "ping", true, {}, {"--"}},
      {{"-", "-force"}, "", "ping", false, {}, {"-", "-force"}},
      {{"x", "-force"}, "", "ping", false, {}, {"x", "-force"}},
      {{"-arg", "a=1", "--arg=b=2", "-arg", ""}, "", "ping", false, {"a=1", "b=2", ""}, {}},
      {{"-op", "a", "-op", "b"}, "", "b", false, {}, {}},
  };
  for (const auto& c : cases) {
    SignOptions o;
    auto st = o.parse(c.argv);
    std::string label = ::testing::PrintToString(c.argv);
    ASSERT_TRUE(st.has_value()) << label << ": " << st.error().message();
    EXPECT_EQ(o.key, c.key) << label;
    EXPECT_EQ(o.op, c.op) << label;
    EXPECT_EQ(o.force, c.force) << label;
    EXPECT_EQ(o.args, c.args) << label;
    EXPECT_EQ(o.fs.Args(), c.rest) << label;
    EXPECT_EQ(o.out.str(), "") << label;
  }
}

TEST(FlagsTest, GivenAndListDefaults) {
  SignOptions o;
  // Set before the option is defined, so this is the list's default when Parse runs.
  o.args = {"default=1"};
  FlagSet fs("t");
  fs.StringList("arg", &o.args, "");
  fs.String("key", &o.key, "");
  std::ostringstream out;
  ASSERT_TRUE(fs.Parse(Strings{"-arg", "a", "-arg", "b", "--key="}, out).has_value());
  // Values on the command line replace the defaults rather than add to them.
  EXPECT_EQ(o.args, (Strings{"a", "b"}));
  EXPECT_TRUE(fs.Given("arg"));
  // "--key=" leaves key as empty as it was, so only Given can tell an empty value from an absent
  // option.
  EXPECT_TRUE(fs.Given("key"));
  // This set never defined op; asking about an unknown name answers false.
  EXPECT_FALSE(fs.Given("op"));
}

TEST(FlagsTest, DurationOption) {
  // The wanted values are converted to nanoseconds so that the three pairs have one type, which a
  // braced list in a range-for requires.
  for (const auto& [text, want] : {std::pair{"90s", std::chrono::nanoseconds(90s)},
                                   std::pair{"5m", std::chrono::nanoseconds(5min)},
                                   std::pair{"1h30m", std::chrono::nanoseconds(90min)}}) {
    SignOptions o;
    ASSERT_TRUE(o.parse({"-ttl", text}).has_value()) << text;
    EXPECT_EQ(o.ttl, want) << text;
  }
}

// Options are sorted by name, and a line break inside a description is indented like its first
// line. Only -v, a one-letter option without an argument, keeps its description on the same line.
// Empty strings, empty lists and false show no default.
const char kUsage[] =
    "Использование brelt sign:\n"
    "  -arg строка\n"
    "    \tаргумент k=v\n"
    "    \t(можно повторять)\n"
    "  -force\n"
    "    \tне спрашивать\n"
    "  -key файл\n"
    "    \tфайл закрытого ключа\n"
    "  -op строка\n"
    "    \tимя команды (по умолчанию \"ping\")\n"
    "  -ttl длительность\n"
    "    \tсрок жизни команды (по умолчанию 5m0s)\n"
    "  -v\tподробный вывод\n";

TEST(FlagsTest, UsageListsOptionsSortedWithDefaults) {
  SignOptions o;
  EXPECT_EQ(o.fs.Usage(), kUsage);

  // Unlike false, a default of true is shown, and a list's defaults are quoted one by one, so "a
  // b" reads as a single element.
  bool on = true;
  std::vector<std::string> list{"a b", "c"};
  FlagSet fs("x");
  fs.Bool("on", &on, "включено");
  fs.StringList("l", &list, "список");
  EXPECT_EQ(fs.Usage(),
            "Использование x:\n"
            "  -l строка\n    \tсписок (по умолчанию \"a b\", \"c\")\n"
            "  -on\n    \tвключено (по умолчанию true)\n");
}

TEST(FlagsTest, ComplaintsPrintTheComplaintAndTheUsage) {
  struct Case {
    Strings argv;
    std::string complaint;
  };
  // Complaints name the option with one dash and without its value, however it was typed:
  // "--nope=1" is reported as -nope. A malformed spelling such as "---x" is repeated as it stands.
  const Case cases[] = {
      {{"-nope"}, "неизвестный флаг: -nope"},
      {{"--nope=1", "-key", "k"}, "неизвестный флаг: -nope"},
      {{"-key"}, "флагу нужен аргумент: -key"},
      {{"-force", "--ttl"}, "флагу нужен аргумент: -ttl"},
      {{"-force=maybe"}, "неверное значение \"maybe\" флага -force: ждали true или false"},
      {{"-ttl", "1d"}, "неверное значение \"1d\" флага -ttl: неизвестная единица \"d\" в длительности \"1d\""},
      {{"-ttl=10"}, "неверное значение \"10\" флага -ttl: нет единицы в длительности \"10\""},
      {{"---x"}, "неверная запись флага: ---x"},
      {{"-=x"}, "неверная запись флага: -=x"},
  };
  for (const auto& c : cases) {
    SignOptions o;
    auto st = o.parse(c.argv);
    std::string label = ::testing::PrintToString(c.argv);
    ASSERT_FALSE(st.has_value()) << label;
    EXPECT_EQ(st.error().message(), c.complaint) << label;
    EXPECT_FALSE(st.error().is(ErrHelp)) << label;
    // The usage has to show defaults rather than values already read: the row with -force before
    // --ttl still expects no default beside -force.
    EXPECT_EQ(o.out.str(), c.complaint + "\n" + kUsage) << label;
  }
}

TEST(FlagsTest, HelpPrintsUsageAndFailsWithErrHelp) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    SignOptions o;
    // -op follows the help request and must stay unapplied, so op is still "ping" below.
    auto st = o.parse({"-force", arg, "-op", "other"});
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(st.error().is(ErrHelp)) << arg;
    EXPECT_EQ(o.out.str(), kUsage) << arg;
    EXPECT_EQ(o.op, "ping");
  }
  // A defined option named h is an ordinary option.
  bool h = false;
  FlagSet fs("x");
  fs.Bool("h", &h, "");
  std::ostringstream out;
  ASSERT_TRUE(fs.Parse(Strings{"-h"}, out).has_value());
  EXPECT_TRUE(h);
}

TEST(DurationTest, ParsesGoSyntax) {
  // Only zero may go without a unit. Repeated units add up, so "1h1h" is 2h, and microseconds
  // accept both the micro sign and the Greek letter. INT64_MIN has a magnitude one above
  // INT64_MAX, so 9223372036854775808ns is valid only with a minus sign.
  const std::pair<const char*, std::chrono::nanoseconds> cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"5m", 5min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"-1m", -1min},
      {"+5s", 5s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1us", 1us},
      {"1\u00b5s", 1us},
      {"1\u03bcs", 1us},
      {"7ns", 7ns},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"1h1h", 2h},
      {"0.000000001s", 1ns},
      {"1.0000000001s", 1s},  // digits past nanoseconds are dropped
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d.has_value()) << text << ": " << d.error().message();
    EXPECT_EQ(d->count(), want.count()) << text;
  }
}

TEST(DurationTest, RefusesBadText) {
  // A unit runs up to the next digit or dot, which makes " s" the unit in "1 s" and leaves "1.2"
  // without one in "1.2.3s". 3000000h is about 1.08e19 ns, above the limit of about 9.22e18.
  const std::pair<const char*, const char*> cases[] = {
      {"", "неверная длительность \"\""},
      {"-", "неверная длительность \"-\""},
      {"s", "неверная длительность \"s\""},
      {".s", "неверная длительность \".s\""},
      {"1", "нет единицы в длительности \"1\""},
      {"5m3", "нет единицы в длительности \"5m3\""},
      {"1.2.3s", "нет единицы в длительности \"1.2.3s\""},
      {"1d", "неизвестная единица \"d\" в длительности \"1d\""},
      {"1 s", "неизвестная единица \" s\" в длительности \"1 s\""},
      {"1S", "неизвестная единица \"S\" в длительности \"1S\""},
      {"9223372036854775808ns", "неверная длительность \"9223372036854775808ns\""},
      {"3000000h", "неверная длительность \"3000000h\""},
      {"99999999999999999999s", "неверная длительность \"99999999999999999999s\""},
  };
  for (const auto& [text, want] : cases) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error().message(), want) << text;
  }
}

TEST(DurationTest, FormatsLikeGo) {
  // Below one second a single unit is used, with a fraction if needed: 1100ns gives 1.1µs. From
  // one second up the smaller units are written even when zero, so 5min gives "5m0s".
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {90min, "1h30m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {1h + 1ns, "1h0m0.000000001s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count();
    // Formatted text has to read back to the same count, including INT64_MIN, whose magnitude does
    // not fit in int64_t.
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << want;
    EXPECT_EQ(*back, d) << want;
  }
}

}  // namespace
}  // namespace brelt::flags
