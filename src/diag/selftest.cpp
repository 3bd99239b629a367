/*
 * Maps the text verdict of a self-test run to a page level and adds its counts. Any text other
 * than the three known ones returns early with a gate, no counts and the default Unchecked level.
 */
#include "diag/selftest.h"

#include <fmt/format.h>

namespace brelt::diag {

Verdict SelfTest(const parse::SelfTest& run) {
  Verdict v;
  v.ID = kIDSelfTest;
  v.Title = kTitleSelfTest;
  if (run.Verdict == "green") {
    v.Level = Level::Ok;
  } else if (run.Verdict == "warn") {
    v.Level = Level::Warn;
  } else if (run.Verdict == "red") {
    v.Level = Level::Bad;
  } else {
    v.Detail = "самопроверка запрошена в момент, когда защита ещё включена";
    v.Gate = "повторить с выключенной защитой";
    return v;
  }
  v.Detail = fmt::format("зелёных {}, предупреждений {}, сбоев {}", run.Greens, run.Warns, run.Fails);
  return v;
}

}  // namespace brelt::diag
