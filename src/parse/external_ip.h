// The reply of the external-address lookup: one IPv4 or IPv6 address that
// the outside world sees this machine as.
//
// THREAD-SAFETY: a pure function, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::parse {

// The address in canonical text form (IPv6 compressed and lower case, an
// IPv4-mapped address as "::ffff:a.b.c.d"). The reply must be exactly one
// white-space separated token; an address with a zone is refused.
Result<std::string> ParseExternalIP(std::string_view reply);

}  // namespace brelt::parse
