// Fresh values for a new device: its UUID (version 4, RFC 4122 variant) and
// its subscription path (24 hexadecimal digits), each drawn until it is not
// one of the values already in use.
//
// THREAD-SAFETY: pure functions; the random source decides for itself.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>

#include "base/error.h"

namespace brelt::device {

// Fills the whole span with random bytes or fails (a short read is a
// failure). An empty function means the system's cryptographic source.
using RandFunc = std::function<Status(std::span<uint8_t>)>;

// 16 random bytes as a lower-case 8-4-4-4-12 UUID with the version nibble 4
// and the RFC 4122 variant bits 10.
brelt::Result<std::string> NewUUID(const RandFunc& rand);
// 12 random bytes as 24 lower-case hexadecimal digits.
brelt::Result<std::string> NewSubPath(const RandFunc& rand);

// The number of draws before pick gives up.
inline constexpr int kPickAttempts = 8;

// The first of up to kPickAttempts values of `draw` that is not in `inUse`;
// a draw's error ends it; errNoFreeValue when every draw was taken.
brelt::Result<std::string> pick(const std::function<brelt::Result<std::string>()>& draw, const std::set<std::string>& inUse);

}  // namespace brelt::device
