// "Why does this site go this way?": which rule decides where traffic to one
// target goes, read off the same merged view that the exceptions list shows,
// so the answer and the list can never disagree.
//
// The order of the decision is the merge's own: the user's rules first, the
// most specific one that covers the target winning (the nesting rule); then,
// in the split routing mode, the base list of Russian networks (only for an
// address or a network, the base list holds no domains); else the routing
// mode's default, which is the protection in both modes. An IPv6 address can
// be asked about too: no user rule names one, so the base list or the mode
// decides.
//
// THREAD-SAFETY: pure functions and value types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "exceptions/merge.h"
#include "exceptions/network.h"

namespace brelt::exceptions {

// The routing modes of the profile: in "split" the base list leaves
// directly, in "full" everything not sent directly by the user goes through
// the protection. An empty mode is "full", as the profile reads it.
inline constexpr std::string_view kRoutingSplit = "split";
inline constexpr std::string_view kRoutingFull = "full";

// Who decides: "user" (an entry of the user's), "base" (a network of the base
// list) or "default" (the routing mode).
inline constexpr std::string_view kByUser = "user";
inline constexpr std::string_view kByBase = "base";
inline constexpr std::string_view kByDefault = "default";

// The reasons a matching rule loses.
inline constexpr std::string_view kLessSpecific = "менее конкретное правило";
inline constexpr std::string_view kUserOverBase = "ваше правило сильнее базы";
inline constexpr std::string_view kBaseOffInFull = "в режиме «full» базовый список не действует";

struct Decider {
  std::string Kind;  // kByUser, kByBase or kByDefault
  std::string Rule;  // the entry's target, the base network, or the mode's rule in words
};

struct LosingMatch {
  std::string Kind;       // kByUser or kByBase
  std::string Rule;       // the entry's target or the base network
  std::string Direction;  // where that rule alone would send the target
  std::string Reason;     // why it does not decide
  void write(json::Writer& w) const;
};

struct Explanation {
  std::string Target;     // canonical
  std::string Routing;    // "split" or "full"
  std::string Direction;  // "through-protection" or "direct"
  Decider DecidedBy;
  std::vector<LosingMatch> AlsoMatching;  // the deciding rule's order: user rules, then the base network
  std::string Text;       // one Russian sentence for the window
  // {"target","routing","direction","decided_by":{"kind","rule"},"also_matching":[…],"text"}
  void write(json::Writer& w) const;
};

// An IPv6 address asked about, which no exception can name (targets are IPv4
// only) but the base list can hold: "2a02:6b8::1", "[2a02:6b8::1]:443" or a
// link to either, as the address's network of length 128
// ("2a02:6b8::1/128"); none for anything else.
std::optional<std::string> IPv6Question(std::string_view input);

// Explains the canonical `target` under the merged view `active` (its Through
// and Direct lists are the user's rules), the base networks it was merged
// over, and the routing mode.
Explanation Explain(std::string_view target, const Active& active, const std::vector<Network>& base,
                    std::string_view routing);

}  // namespace brelt::exceptions
