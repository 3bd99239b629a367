// What the full self-test run said, as one line of the diagnostics page.
#pragma once

#include "diag/verdict.h"
#include "parse/selftest.h"

namespace brelt::diag {

// Verdict "selftest": green → "ok", warn → "warn", red → "bad" with the
// counts; a run stopped early (or any other verdict) is unchecked, because
// the self-test must run with the protection switched off.
Verdict SelfTest(const parse::SelfTest& run);

}  // namespace brelt::diag
