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

// The folder must be the user's own (platform::EnsureOwnDir: created 0700,
// or an existing one of this user narrowed to 0700; another user's folder or
// a link is refused), since a folder others can write lets them plant links
// or read the token. The token, without a line break, replaces the file
// through a fresh 0600 temporary file and a rename, so a link in the file's
// place is replaced, never written through.
Status WriteTokenFile(const std::filesystem::path& path, std::string_view token);

// Compares every byte whatever the earlier ones gave.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// tokenOK: the first Authorization value is "Bearer " (case-sensitive, one
// blank) followed by exactly `token`, compared in constant time.
bool tokenOK(const http::Request& req, std::string_view token);

}  // namespace brelt::service
