// The known-hosts unit's inner steps, apart from its public header so that
// callers see only the pinning; the unit and its tests include this.
#pragma once

#include <string>
#include <string_view>

namespace brelt::knownhosts {

// The known-hosts filter (blank and "#" lines dropped, CR before LF dropped,
// every kept line ending with LF, reading stops at a line over 65536 bytes)
// and the first line of the scanner's error output or, when that is blank, of
// the run error's message.
std::string filterKeyLines(std::string_view text);
std::string firstLine(std::string_view stderrText, std::string_view runError);

}  // namespace brelt::knownhosts
