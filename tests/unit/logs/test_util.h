// Small helpers for the journal tests: readable instants and a text split
// into lines. Folders, environment and files come from support/support.h.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "logs/instant.h"

namespace brelt::logs {

// Readable instants in test failures.
inline void PrintTo(const Instant& t, std::ostream* os) { *os << t.String(); }

}  // namespace brelt::logs

namespace brelt::logs::testing {

// The instant at `tod` into the civil day y-m-d at UTC offset `offset`.
inline Instant at(int y, unsigned m, unsigned d, std::chrono::nanoseconds tod,
                  std::chrono::seconds offset = std::chrono::seconds{0}) {
  using namespace std::chrono;
  return Instant::FromCivil(year{y} / month{m} / day{d}, tod, offset);
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view l : strings::Split(text, '\n')) out.emplace_back(l);
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

}  // namespace brelt::logs::testing
