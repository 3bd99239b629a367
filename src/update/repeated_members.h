// Finding a member name that a JSON document names twice. Boost.JSON keeps
// one of the two values silently; for a document that carries a decision
// (a manifest) that is refused instead, so this scans the text itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brelt::update {

// The first repeated member name, if any. Names of the outermost object are
// compared as the manifest reader matches them (ASCII letter case ignored,
// the Kelvin sign as k, the long s as s); names of nested objects exactly.
// Text that is not JSON gives none: the reader reports that itself.
std::optional<std::string> repeatedMember(std::string_view text);

}  // namespace brelt::update
