/*
 * Checks how a finished self-test run becomes a verdict, first with hand-filled runs and then with
 * text read by the parser. The run's own verdict word selects the level, while its counts only
 * fill the detail.
 */
#include "diag/selftest.h"

#include <gtest/gtest.h>

namespace brelt::diag {
namespace {

TEST(SelfTestVerdict, Table) {
  struct Case {
    std::string verdict;
    Level level;
    std::string detail;
    std::string gate;
  };
  // The counts stay at 7, 2 and 1 throughout, so a change of level can come only from the word:
  // green is Ok even with one failure counted. A premature run drops the counts and gives a gate
  // instead.
  const Case cases[] = {
      {"green", Level::Ok, "зелёных 7, предупреждений 2, сбоев 1", ""},
      {"warn", Level::Warn, "зелёных 7, предупреждений 2, сбоев 1", ""},
      {"red", Level::Bad, "зелёных 7, предупреждений 2, сбоев 1", ""},
      {"premature", Level::Unchecked, "самопроверка запрошена в момент, когда защита ещё включена",
       "повторить с выключенной защитой"},
      {"", Level::Unchecked, "самопроверка запрошена в момент, когда защита ещё включена",
       "повторить с выключенной защитой"},
  };
  for (const Case& c : cases) {
    parse::SelfTest run;
    run.Greens = 7;
    run.Warns = 2;
    run.Fails = 1;
    run.Verdict = c.verdict;
    Verdict v = SelfTest(run);
    EXPECT_EQ(v.ID, "selftest") << c.verdict;
    EXPECT_EQ(v.Title, "Полная самопроверка защиты") << c.verdict;
    EXPECT_EQ(v.Level, c.level) << c.verdict;
    EXPECT_EQ(v.Detail, c.detail) << c.verdict;
    EXPECT_EQ(v.Gate, c.gate) << c.verdict;
  }
}

// A premature run as the parser reports it, end to end.
TEST(SelfTestVerdict, PrematureRunFromTheParser) {
  // The text breaks off after its first section, yet the parser returns a run and not an error,
  // and the verdict becomes Unchecked.
  Result<parse::SelfTest> run = parse::ParseSelfTest(
      "Самопроверка drumla, режим: online\n[1] Сеть\n⚠️ нет сети, дальше не проверяю\n", 3);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  Verdict v = SelfTest(*run);
  EXPECT_EQ(json::Encode(v),
            R"({"id":"selftest","title":"Полная самопроверка защиты","level":"unchecked",)"
            R"("detail":"самопроверка запрошена в момент, когда защита ещё включена",)"
            R"("gate":"повторить с выключенной защитой"})");
}

}  // namespace
}  // namespace brelt::diag
