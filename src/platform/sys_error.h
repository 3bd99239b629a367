// Russian descriptions of operating-system errors, shared by the platform
// implementations (internal to the module).
#pragma once

#include <string>

namespace brelt::platform::internal {

#ifdef _WIN32
// A GetLastError() code.
std::string WinErrorText(unsigned long code);
#else
// An errno value.
std::string ErrnoText(int err);
#endif

}  // namespace brelt::platform::internal
