// Where things live: the per-user configuration folder, the program's own
// folder inside it, the running executable, the temporary folder, and UTF-8
// conversions for paths (on Windows, std::filesystem paths are wide strings;
// every path the program prints or stores goes through these helpers).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::platform {

// Windows: the roaming application-data folder. Host: $XDG_CONFIG_HOME, else
// $HOME/.config. An error when neither can be determined.
Result<std::filesystem::path> UserConfigDir();

// UserConfigDir() / "vpn-brelt".
Result<std::filesystem::path> BreltConfigDir();

// The running executable's absolute path.
Result<std::filesystem::path> ExecutablePath();

std::filesystem::path TempDir();

// The variable's value, empty when unset. On Windows read as UTF-16 and
// converted to UTF-8.
std::string GetEnv(std::string_view name);

std::string PathToUtf8(const std::filesystem::path& p);
std::filesystem::path Utf8ToPath(std::string_view s);

}  // namespace brelt::platform
