// Russian descriptions of operating-system errors, shared by the platform
// implementations (internal to the module).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace brelt::platform::internal {

#ifdef _WIN32
// A GetLastError() code.
std::string WinErrorText(unsigned long code);
#else
// An errno value.
std::string ErrnoText(int err);
#endif

// EnsureOwnDir's refusals (ErrNotOwnDir): the folder is a link, or another
// user (`owner`) owns it.
std::unexpected<Error> DirIsLink(const std::filesystem::path& dir);
std::unexpected<Error> DirOfAnotherUser(const std::filesystem::path& dir, unsigned long owner);

}  // namespace brelt::platform::internal
