// The subscription text that Happ and the phones import: a happ routing link
// carrying the profile, then the VLESS links of the user's keys.
//
// THREAD-SAFETY: a pure function, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brelt::parse {

struct Subscription {
  std::string HappLink;                 // the whole first line, prefix included
  std::string ProfileName;              // "Name" of the profile inside the link
  std::vector<std::string> VlessLinks;  // every later line, in order
};

// Blank lines are skipped anywhere. The first line must be a
// "happ://routing/onadd/" link whose standard-Base64 payload is a JSON object
// with a non-empty "Name" (key case ignored); every later line a "vless://"
// link, at least one.
Result<Subscription> ParseSubscription(std::string_view text);

}  // namespace brelt::parse
