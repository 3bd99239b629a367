/*
 * Writes verdicts as JSON and folds a list of them into a worst level with counts per level. The
 * counts are keyed by the same level text that a verdict carries in its JSON, so both use one
 * vocabulary.
 */
#include "diag/verdict.h"

namespace brelt::diag {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::Ok:
      return "ok";
    case Level::Unchecked:
      return "unchecked";
    case Level::Warn:
      return "warn";
    case Level::Bad:
      return "bad";
  }
  return "unchecked";
}

void Verdict::write(json::Writer& w) const {
  w.beginObject();
  w.member("id", ID).member("title", Title).member("level", LevelText(Level)).member("detail", Detail);
  if (!Gate.empty()) w.member("gate", Gate);
  w.endObject();
}

void Summary::writeCounts(json::Writer& w) const {
  w.beginObject();
  for (const auto& [level, n] : Counts) w.member(level, n);
  w.endObject();
}

Summary Summarize(std::span<const Verdict> verdicts) {
  Summary s;
  for (const Verdict& v : verdicts) {
    // Overall starts at Ok, the lowest rank, and only rises, so Warn followed by Ok stays Warn.
    // This depends on the declaration order of Level.
    if (v.Level > s.Overall) s.Overall = v.Level;
    ++s.Counts[std::string(LevelText(v.Level))];
  }
  return s;
}

}  // namespace brelt::diag
