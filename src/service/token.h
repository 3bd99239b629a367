// The service's bearer token and its file. The token changes on every start
// and lives only in memory and in this one file, which only the user can
// read; nothing prints or logs it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/request.h"

namespace brelt::service {

// 32 random bytes as 64 lowercase hexadecimal characters.
Result<std::string> NewToken();

// Rewrites the file in place: the folder (and its parents) created 0700, the
// file created or truncated 0600 and set to 0600 (an old file keeps no wider
// mode), then the token without a line break. Each step has its own error.
Status WriteTokenFile(const std::filesystem::path& path, std::string_view token);

// Compares every byte whatever the earlier ones gave.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// tokenOK: the first Authorization value is "Bearer " (case-sensitive, one
// blank) followed by exactly `token`, compared in constant time.
bool tokenOK(const http::Request& req, std::string_view token);

}  // namespace brelt::service
