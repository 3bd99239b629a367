// UTF-8 <-> UTF-16 conversions for the Windows implementations (internal to
// the module). Invalid input becomes U+FFFD rather than failing.
#pragma once

#include <string>
#include <string_view>

namespace brelt::platform::internal {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

}  // namespace brelt::platform::internal
