/*
 * Checks the shape diagnostic verdicts share: their JSON form, the text of each level, and the
 * summary over a list. Summarize reports the worst level present and counts the verdicts at each
 * level, with severity rising from Ok through Unchecked and Warn to Bad.
 */
#include "diag/verdict.h"

#include <vector>

#include <gtest/gtest.h>

namespace brelt::diag {
namespace {

TEST(Verdict, WritesKeysInOrderAndLeavesOutAnEmptyGate) {
  Verdict checked{.ID = "dns", .Title = "T", .Level = Level::Ok, .Detail = "все 5", .Gate = ""};
  EXPECT_EQ(json::Encode(checked), R"({"id":"dns","title":"T","level":"ok","detail":"все 5"})");

  // An empty Detail is still written as an empty string; an empty Gate, as above, drops its key.
  Verdict gated{.ID = "speed", .Title = "T", .Level = Level::Unchecked, .Detail = "", .Gate = "нужна точка"};
  EXPECT_EQ(json::Encode(gated), R"({"id":"speed","title":"T","level":"unchecked","detail":"","gate":"нужна точка"})");
}

TEST(Verdict, LevelTexts) {
  EXPECT_EQ(LevelText(Level::Ok), "ok");
  EXPECT_EQ(LevelText(Level::Unchecked), "unchecked");
  EXPECT_EQ(LevelText(Level::Warn), "warn");
  EXPECT_EQ(LevelText(Level::Bad), "bad");
}

// Builds verdicts that differ only in level, the one field the summary tests vary; the rest is
// filler.
std::vector<Verdict> withLevels(std::initializer_list<Level> levels) {
  std::vector<Verdict> out;
  for (Level l : levels) out.push_back(Verdict{.ID = "x", .Title = "", .Level = l, .Detail = "", .Gate = ""});
  return out;
}

TEST(Summarize, WorstLevelAndCountsPerLevel) {
  struct Case {
    const char* name;
    std::vector<Verdict> verdicts;
    Level overall;
    std::string counts;
  };
  // Counts are keyed in alphabetical order, not by severity, and a level nobody has is left out.
  // The row with Bad first fails if a later, milder level could replace a worse one.
  const Case cases[] = {
      {"none", {}, Level::Ok, "{}"},
      {"all unchecked",
       withLevels({Level::Unchecked, Level::Unchecked, Level::Unchecked, Level::Unchecked, Level::Unchecked}),
       Level::Unchecked, R"({"unchecked":5})"},
      {"ok and unchecked", withLevels({Level::Ok, Level::Ok, Level::Unchecked, Level::Ok, Level::Unchecked}),
       Level::Unchecked, R"({"ok":3,"unchecked":2})"},
      {"bad first beats later warn", withLevels({Level::Bad, Level::Ok, Level::Warn, Level::Unchecked}),
       Level::Bad, R"({"bad":1,"ok":1,"unchecked":1,"warn":1})"},
      {"warn over unchecked", withLevels({Level::Unchecked, Level::Warn, Level::Ok}), Level::Warn,
       R"({"ok":1,"unchecked":1,"warn":1})"},
  };
  for (const Case& c : cases) {
    Summary s = Summarize(c.verdicts);
    EXPECT_EQ(s.Overall, c.overall) << c.name;
    json::Writer w;
    s.writeCounts(w);
    EXPECT_EQ(w.str(), c.counts) << c.name;
  }
}

}  // namespace
}  // namespace brelt::diag
