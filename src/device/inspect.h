// What client.env says about the devices already there and the values
// already taken, checked before anything on the server changes.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/env_doc.h"

namespace brelt::device {

struct serverState {
  std::vector<std::string> deviceUUIDs;  // DEVICE_UUIDS, in order
  std::vector<std::string> devicePaths;  // DEVICE_SUB_PATHS, in order
  std::set<std::string> uuidsInUse;      // UUID and every device UUID
  // GEO_PATH, every device path, and the first path segments of XHTTP_PATH
  // and SUB_URL.
  std::set<std::string> pathsInUse;
};

// Fails with the duplicate message of the first name set twice, with
// ErrUnsupportedScheme unless ENTRY_SCHEME=reality443 and SUB_MODE=same-host,
// and when the device lists differ in length or hold a malformed UUID.
brelt::Result<serverState> inspect(const envDoc& doc);

// The accepted form of a stored device UUID:
// ^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$.
bool validUUID(std::string_view s);

// A comma list; an empty value is an empty list.
std::vector<std::string> splitList(std::string_view value);

}  // namespace brelt::device
