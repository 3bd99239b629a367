// Line and field rules of the probe outputs and candidate lines this module
// reads (internal to this module): white space is Unicode white space, as in
// every other script output the program reads.
#pragma once

#include <string_view>
#include <vector>

namespace brelt::diag {

// The text split at runs of Unicode white space, empty pieces dropped.
std::vector<std::string_view> unicodeFields(std::string_view text);

}  // namespace brelt::diag
