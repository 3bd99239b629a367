/*
 * Checks how the user's entries are combined with the base list of networks, and how the result is
 * written out. Entries are ordered by specificity, then split by direction, compared with the base
 * and with each other, and the outcome is turned into the JSON view and the phone overlay.
 * Conflicts and redundant entries are only reported: no entry is dropped because of them. The
 * helpers build entries and flatten conflicts to text, so most cases can compare one string that
 * also fixes the order.
 */
#include "exceptions/merge.h"
#include "exceptions/merge_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exceptions/base_list.h"
#include "support/support.h"

namespace brelt::exceptions {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Entry through(std::string t) { return {std::move(t), std::string(kThroughProtection)}; }
Entry direct(std::string t) { return {std::move(t), std::string(kDirect)}; }

// Parses the base text and passes its networks, count and hash on to Merge, as the caller of Merge
// has to do. On a failed merge it records the failure and returns an empty view, so the test goes
// on to its own checks.
Active merge(std::string_view baseText, const std::vector<Entry>& entries) {
  auto base = ParseBase(baseText);
  EXPECT_TRUE(base.has_value());
  auto merged = Merge(Context::Background(), base->networks, base->count, base->sha256, entries);
  EXPECT_TRUE(merged.has_value());
  return merged.value_or(Active{});
}

// One line per conflict in the order reported, so a comparison checks the order and the absence of
// extra conflicts too.
std::string conflicts(const Active& a) {
  std::string out;
  for (const auto& c : a.Conflicts) out += c.Kind + " " + c.Target + " ~ " + c.With + " → " + c.Winner + "\n";
  return out;
}

// No trimming and no case folding: "direct " and "Direct" are both refused.
TEST(Valid, OnlyTheTwoValuesByteForByte) {
  EXPECT_TRUE(Valid("through-protection"));
  EXPECT_TRUE(Valid("direct"));
  for (std::string_view bad : {"", "Direct", "DIRECT", "direct ", "through", "sideways"}) EXPECT_FALSE(Valid(bad)) << bad;
}

TEST(Specificity, NetworksAboveDomains) {
  EXPECT_EQ(specificity("10.0.0.0/8"), 1008);
  EXPECT_EQ(specificity("1.2.3.4/32"), 1032);
  EXPECT_EQ(specificity("0.0.0.0/0"), 1000);
  EXPECT_EQ(specificity("a.b.example.com"), 4);
  EXPECT_EQ(specificity("broken/"), 1);  // a stored target that no longer parses counts as a domain
}

// More specific entries come first, then equal ones by name, so a.org precedes b.org. The two
// example.com entries differ only in direction and keep their input order, which is what a stable
// sort guarantees.
TEST(SortedEntries, OrderAndStability) {
  std::vector<Entry> in = {direct("example.com"), through("10.0.0.0/8"), direct("mail.example.com"),
                           through("example.com"), direct("1.2.3.4/32"), direct("b.org"), through("a.org")};
  auto copy = in;
  auto out = sortedEntries(in);
  EXPECT_EQ(in, copy);  // the input is left as it was
  EXPECT_THAT(out, ElementsAre(direct("1.2.3.4/32"), through("10.0.0.0/8"), direct("mail.example.com"),
                               through("a.org"), direct("b.org"), direct("example.com"), through("example.com")));
}

// Unlike covers, this holds in either order: it is enough that one of the two contains the other.
// A target that does not parse as a network is nested with nothing.
TEST(Nested, Rules) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"example.com", "mail.example.com", true}, {"mail.example.com", "example.com", true},
      {"example.com", "example.com", true},      {"example.com", "notexample.com", false},
      {"10.0.0.0/8", "10.1.0.0/16", true},       {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},       {"10.0.0.0/8", "example.com", false},
      {"10.0.0.0/8", "bad/net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nested(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Merge, BaseConflictsAndRedundantEntries) {
  const std::string base = "5.8.0.0/16\n5.8.1.0/24\n2a02:6b8::/32\n";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string conflicts;
    std::vector<std::string> redundant;
  } cases[] = {
      {"through inside base", {through("5.8.1.0/24")},
       "base 5.8.1.0/24 ~ 5.8.0.0/16 → ваше правило «через защиту» сильнее базы «российское — напрямую»\n", {}},
      {"through wider than base meets the first overlapping base network", {through("5.0.0.0/8")},
       "base 5.0.0.0/8 ~ 5.8.0.0/16 → ваше правило «через защиту» сильнее базы «российское — напрямую»\n", {}},
      {"direct inside base", {direct("5.8.1.0/24")}, "", {"5.8.1.0/24"}},
      {"direct wider than base", {direct("5.0.0.0/8")}, "", {}},
      {"no overlap", {through("9.9.9.9/32"), direct("9.9.0.0/16")},
       "nested 9.9.9.9/32 ~ 9.9.0.0/16 → побеждает более конкретное правило: 9.9.9.9/32\n", {}},
      {"domains never meet the base", {through("ya.ru")}, "", {}},
  };
  for (const auto& c : cases) {
    Active a = merge(base, c.entries);
    EXPECT_EQ(conflicts(a), c.conflicts) << c.name;
    EXPECT_EQ(a.Redundant, c.redundant) << c.name;
    EXPECT_EQ(a.Through.size() + a.Direct.size(), c.entries.size()) << c.name;  // merge removes nothing
  }
}

TEST(Merge, NestedConflictsComeAfterBaseOnesWithTheMoreSpecificWinner) {
  Active a = merge("5.8.0.0/16\n", {direct("example.com"), through("mail.example.com"), through("5.8.3.0/24"),
                                    direct("5.8.3.7/32"), direct("other.com"), direct("sub.other.com")});
  EXPECT_EQ(conflicts(a),
            "base 5.8.3.0/24 ~ 5.8.0.0/16 → ваше правило «через защиту» сильнее базы «российское — напрямую»\n"
            "nested 5.8.3.7/32 ~ 5.8.3.0/24 → побеждает более конкретное правило: 5.8.3.7/32\n"
            "nested mail.example.com ~ example.com → побеждает более конкретное правило: mail.example.com\n");
  EXPECT_THAT(a.Redundant, ElementsAre("5.8.3.7/32"));
  EXPECT_THAT(a.Through, ElementsAre("5.8.3.0/24", "mail.example.com"));
  // Specificity decides first, so sub.other.com with three labels stands before example.com and
  // other.com with two, and those follow alphabetically.
  EXPECT_THAT(a.Direct, ElementsAre("5.8.3.7/32", "sub.other.com", "example.com", "other.com"));
}

// Empty lists must appear as [] and not as null or a missing key, both in the view and in the
// overlay, so a reader can go through them without a special case.
TEST(Merge, EmptyListsAreWrittenAsArrays) {
  Active a = merge("1.0.0.0/8\n", {});
  EXPECT_EQ(json::Encode(a),
            "{\"base_lines\":1,\"base_sha256\":\"" + a.BaseSHA256 +
                "\",\"through\":[],\"direct\":[],\"conflicts\":[],\"redundant\":[]}");
  EXPECT_EQ(json::Encode(Overlay(a, 0)), "{\"revision\":0,\"base_sha256\":\"" + a.BaseSHA256 +
                                             "\",\"DirectSites\":[],\"ProxySites\":[],\"DirectIp\":[],\"ProxyIp\":[]}");
}

TEST(Overlay, ListsByKindAndDirection) {
  Active a = merge("1.0.0.0/8\n", {through("example.com"), direct("10.0.0.0/8")});
  PhoneOverlay o = Overlay(a, 7);
  EXPECT_EQ(o.Revision, 7);
  EXPECT_THAT(o.ProxySites, ElementsAre("domain:example.com"));
  EXPECT_THAT(o.DirectIp, ElementsAre("10.0.0.0/8"));
  EXPECT_THAT(o.DirectSites, IsEmpty());
  EXPECT_THAT(o.ProxyIp, IsEmpty());
  Active full = merge("5.8.0.0/16\n", {through("5.8.1.0/24"), direct("a.ru"), direct("5.9.0.0/16")});
  EXPECT_EQ(json::Encode(full.Conflicts.front()),
            "{\"target\":\"5.8.1.0/24\",\"with\":\"5.8.0.0/16\",\"kind\":\"base\",\"winner\":\"ваше правило "
            "«через защиту» сильнее базы «российское — напрямую»\"}");
  EXPECT_EQ(json::Encode(Overlay(full, 3)),
            "{\"revision\":3,\"base_sha256\":\"" + full.BaseSHA256 +
                "\",\"DirectSites\":[\"domain:a.ru\"],\"ProxySites\":[],\"DirectIp\":[\"5.9.0.0/16\"],"
                "\"ProxyIp\":[\"5.8.1.0/24\"]}");
}

// Both contexts have ended before Merge is called. The two causes must stay distinguishable: a
// cancelled request gives ErrCanceled, and a deadline one second in the past gives
// ErrDeadlineExceeded.
TEST(Merge, StopsWhenTheContextEnds) {
  auto base = ParseBase("5.8.0.0/16\n");
  ASSERT_TRUE(base.has_value());
  std::vector<Entry> entries = {through("5.8.1.0/24"), direct("example.com"), through("a.example.com")};
  CancelSource cancel;
  cancel.cancel();
  auto stopped = Merge(cancel.context(), base->networks, base->count, base->sha256, entries);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().is(ErrCanceled));
  auto late = Merge(Context::Background().withDeadline(Context::Clock::now() - std::chrono::seconds(1)),
                    base->networks, base->count, base->sha256, entries);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace brelt::exceptions
