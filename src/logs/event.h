// Event: one journal record, and its journal line.
//
// Callers build an event with New and add pairs with chained With calls:
//
//   logs::New("heal", "проход самолечения").With("changed", "true").With("failed", "false")
//
// The journal line is one compact JSON object with the members time, kind,
// msg (left out when empty) and fields (left out when empty; keys in byte
// order), followed by a line feed.
//
// THREAD-SAFETY: a value type.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logs/instant.h"

namespace brelt::logs {

struct Event {
  Instant Time;  // the zero instant means "now" to Spool::Append
  std::string Kind;
  std::string Msg;
  std::map<std::string, std::string> Fields;

  // The event with key → value in Fields (replacing an earlier value of that
  // key). An empty key leaves the event unchanged.
  Event With(std::string key, std::string value) const&;
  Event With(std::string key, std::string value) &&;
};

// An event of the current time in UTC, without fields.
Event New(std::string kind, std::string msg);

// The journal line of `ev` as it is, line feed included. Fails only when the
// time cannot be written in RFC 3339 (a year outside 0000..9999).
Result<std::string> EncodeLine(const Event& ev);

}  // namespace brelt::logs
