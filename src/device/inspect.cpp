/*
 * Reads the settings an addition depends on from a parsed client.env, checks them, and gathers the
 * device lists and the sets of taken values. Duplicate names are refused first, then the scheme,
 * then the lists, so the earliest problem decides the error. Manager::add draws new values against
 * the sets and appends to the lists.
 */
#include "device/inspect.h"

#include <array>

#include "base/strings.h"
#include "device/errors.h"

namespace brelt::device {
namespace {

constexpr std::array<std::string_view, 8> kNames = {"ENTRY_SCHEME", "SUB_MODE",    "UUID",         "XHTTP_PATH",
                                                    "SUB_URL",      "GEO_PATH",    "DEVICE_UUIDS", "DEVICE_SUB_PATHS"};
// These index both kNames and the value array in inspect, so the names and the enumerators must
// keep the same order.
enum { kScheme, kSubMode, kUUID, kXHTTP, kSubURL, kGeo, kDevUUIDs, kDevPaths };

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "/abc/def" and "abc" both give "abc"; an empty value gives an empty segment.
std::string_view xhttpSegment(std::string_view p) {
  if (p.starts_with('/')) p.remove_prefix(1);
  return p.substr(0, p.find('/'));
}

// The first path segment of a subscription address; none without a "/".
bool subURLSegment(std::string_view url, std::string_view& seg) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return false;
  url.remove_prefix(slash + 1);
  seg = url.substr(0, url.find('/'));
  return true;
}

}  // namespace

bool validUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Upper-case hexadecimal digits are refused as well.
    if (dash ? s[i] != '-' : !lowerHex(s[i])) return false;
  }
  return true;
}

std::vector<std::string> splitList(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  for (std::string_view item : strings::Split(value, ',')) out.emplace_back(item);
  return out;
}

brelt::Result<serverState> inspect(const envDoc& doc) {
  std::array<std::string, kNames.size()> v;
  for (size_t i = 0; i < kNames.size(); ++i) {
    brelt::Result<std::string> got = doc.get(kNames[i]);
    // The message of get is kept, and the attached identity lets deviceStatus answer 422.
    if (!got.has_value()) return Fail(Error::withCause(got.error().message(), ErrBadClientEnv));
    v[i] = std::move(*got);
  }
  if (v[kScheme] != "reality443" || v[kSubMode] != "same-host") return Fail(ErrUnsupportedScheme);

  serverState st;
  st.deviceUUIDs = splitList(v[kDevUUIDs]);
  st.devicePaths = splitList(v[kDevPaths]);
  // A UUID and its path are paired by position. With two UUIDs and one path, appending to both
  // would pair the new path with the second device.
  if (st.deviceUUIDs.size() != st.devicePaths.size()) {
    return Fail(Error::withCause(
        fmt::format("client.env: списки DEVICE_UUIDS и DEVICE_SUB_PATHS разной длины ({} и {}): сначала их "
                    "надо выровнять",
                    st.deviceUUIDs.size(), st.devicePaths.size()),
        ErrBadClientEnv));
  }
  for (const std::string& u : st.deviceUUIDs) {
    if (!validUUID(u)) {
      return Fail(Error::withCause("client.env: DEVICE_UUIDS содержит некорректное значение", ErrBadClientEnv));
    }
  }

  // An unset name puts an empty string into a set, which no generated value can equal.
  st.uuidsInUse.insert(v[kUUID]);
  st.uuidsInUse.insert(st.deviceUUIDs.begin(), st.deviceUUIDs.end());
  st.pathsInUse.insert(v[kGeo]);
  st.pathsInUse.insert(st.devicePaths.begin(), st.devicePaths.end());
  st.pathsInUse.emplace(xhttpSegment(v[kXHTTP]));
  if (std::string_view seg; subURLSegment(v[kSubURL], seg)) st.pathsInUse.emplace(seg);
  return st;
}

}  // namespace brelt::device
