// The one canonical form of a routing-exception target: whatever the user
// types (a link, a host with a port, an address, a network) becomes an IPv4
// network "a.b.c.d/len" with host bits cleared, a single IPv4 address as
// ".../32", or a lower-case ASCII domain without a trailing dot. Nothing else
// is ever stored, so two spellings of one target always compare equal.
//
// THREAD-SAFETY: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "exceptions/network.h"

namespace brelt::exceptions {

// Every refusal of a target wraps this sentinel: "некорректный адрес: <why>".
inline const Error ErrBadTarget{Error::Sentinel, "некорректный адрес"};

// The canonical form of a typed or stored target, or an error wrapping
// ErrBadTarget that names the first failing step.
Result<std::string> NormalizeTarget(std::string_view input);

// The domain rules: length, at least two labels, label length, hyphens,
// allowed bytes (Cyrillic must be written as punycode).
Status checkDomain(std::string_view name);

// A network as masked text ("5.8.1.1/16" is held as "5.8.0.0/16").
std::string canonPrefix(const Network& n);

}  // namespace brelt::exceptions
