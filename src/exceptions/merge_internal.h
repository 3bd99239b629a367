// The merge's inner rules, apart from its public header: the manager sorts
// with them, and the tests and benchmarks check them one by one.
#pragma once

#include <string_view>
#include <vector>

#include "exceptions/merge.h"

namespace brelt::exceptions {

int specificity(std::string_view target);
std::vector<Entry> sortedEntries(const std::vector<Entry>& entries);
bool nested(std::string_view a, std::string_view b);

}  // namespace brelt::exceptions
