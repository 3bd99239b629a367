/*
 * Runs tables of version texts through parseVersion and compareVersions. One table lists texts
 * that must parse, with their three numbers, another lists texts that must be refused, and a third
 * gives pairs with the expected order. The order tests parse both sides first, so they depend on
 * the parsing rules.
 */
#include "update/version.h"

#include <gtest/gtest.h>

#include "support/support.h"
#include "update/errors.h"

namespace brelt::update {
namespace {

using brelt::testing::FailsWith;
using brelt::testing::FailsWithMessage;

struct GoodCase {
  const char* text;
  Version want;
};

class VersionGoodTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(VersionGoodTest, Parses) {
  auto v = parseVersion(GetParam().text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, GetParam().want);
}

// Signs and leading zeros are accepted on a part as long as its value is not negative, so "-0"
// gives 0. Trimming covers Unicode blanks too: U+00A0 in front and U+3000 behind.
INSTANTIATE_TEST_SUITE_P(Grammar, VersionGoodTest,
                         ::testing::Values(GoodCase{"1.2.3", {1, 2, 3}}, GoodCase{"+1.2.3", {1, 2, 3}},
                                           GoodCase{"-0.1.2", {0, 1, 2}}, GoodCase{"01.2.03", {1, 2, 3}},
                                           GoodCase{"  1.2.3\t\n", {1, 2, 3}}, GoodCase{"0.0.0", {0, 0, 0}},
                                           GoodCase{"1.+2.-0", {1, 2, 0}},
                                           GoodCase{"9223372036854775807.0.1", {INT64_MAX, 0, 1}},
                                           GoodCase{"\u00a01.2.3\u3000", {1, 2, 3}}));

// Every refusal carries ErrBadVersion and names the text as given.
class VersionBadTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VersionBadTest, Refused) {
  std::string text = GetParam();
  auto v = parseVersion(text);
  EXPECT_THAT(v, FailsWith(ErrBadVersion));
}

// Blanks inside the text are refused, as is a sign without digits. 9223372036854775808 is one
// above INT64_MAX and must be refused, not wrapped; the last entry begins with a full-width digit,
// which does not count as a digit.
INSTANTIATE_TEST_SUITE_P(Grammar, VersionBadTest,
                         ::testing::Values("1.2", "1.2.3.4", "-1.0.0", "1.-2.0", "", "   ", "1..3", "1.2.",
                                           "a.b.c", "1.2.3a", "1. 2.3", "+.1.2", "++1.2.3", "1.2.0x1",
                                           "9223372036854775808.0.0", "1.99999999999999999999.0", "１.2.3"));

TEST(VersionTest, MessageQuotesTheTextBeforeTrimming) {
  EXPECT_THAT(parseVersion(" 1.2 "), FailsWithMessage("обновление: версия не похожа на x.y.z: \" 1.2 \""));
  EXPECT_THAT(parseVersion("1.2.3.4"), FailsWithMessage("обновление: версия не похожа на x.y.z: \"1.2.3.4\""));
  EXPECT_THAT(parseVersion("v\n1"), FailsWithMessage("обновление: версия не похожа на x.y.z: \"v\\n1\""));
}

struct OrderCase {
  const char* a;
  const char* b;
  int want;
};

class VersionOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(VersionOrderTest, Compares) {
  auto a = parseVersion(GetParam().a);
  auto b = parseVersion(GetParam().b);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(compareVersions(*a, *b), GetParam().want);
  // Swapping the arguments must flip the sign, and equal versions give 0 both ways.
  EXPECT_EQ(compareVersions(*b, *a), -GetParam().want);
}

// Parts compare as numbers, from the left: 10 beats 9 in "1.10.0", where text order would say
// otherwise. The last pair differs by 1 near INT64_MAX; as doubles both first parts would round to
// the same value and the 9s would wrongly decide.
INSTANTIATE_TEST_SUITE_P(Ordering, VersionOrderTest,
                         ::testing::Values(OrderCase{"1.10.0", "1.9.9", 1}, OrderCase{"1.2.03", "1.2.3", 0},
                                           OrderCase{"2.0.0", "1.99.99", 1}, OrderCase{"1.2.3", "1.2.4", -1},
                                           OrderCase{"0.0.10", "0.0.9", 1}, OrderCase{"-0.0.0", "0.0.0", 0},
                                           OrderCase{"9223372036854775807.0.0", "9223372036854775806.9.9", 1}));

}  // namespace
}  // namespace brelt::update
