/*
 * Decides which rule sends a target where and words the answer for the window. Explain collects
 * the user's covering rules and the first containing base network, picks the decider from them,
 * lists the losers with their reasons, and only then has the sentence written from the filled
 * result. IPv6Question stands apart: it turns an IPv6 question into the same kind of network text
 * that Explain takes as its target.
 */
#include "exceptions/explain.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "exceptions/merge_internal.h"

namespace brelt::exceptions {

namespace {

std::string_view directionWords(std::string_view direction) {
  return direction == kDirect ? "напрямую" : "через защиту";
}

// The user's rules that cover the target, most specific first (the merge's
// order, in which the first one wins).
std::vector<Entry> userMatches(std::string_view target, const Active& active) {
  std::vector<Entry> found;
  for (const auto& t : active.Through) {
    if (covers(t, target)) found.push_back({t, std::string(kThroughProtection)});
  }
  for (const auto& t : active.Direct) {
    if (covers(t, target)) found.push_back({t, std::string(kDirect)});
  }
  return sortedEntries(found);
}

// The first base network in file order that contains the target, as the
// merge's base pass takes it; none for a domain.
std::optional<Network> baseMatch(std::string_view target, const std::vector<Network>& base) {
  // Canonical networks and addresses carry a prefix length, so a target without a slash is a
  // domain.
  if (target.find('/') == std::string_view::npos) return std::nullopt;
  auto net = ParseNetwork(target);
  if (!net) return std::nullopt;
  for (const Network& b : base) {
    if (b.bits <= net->bits && b.Overlaps(*net)) return b;
  }
  return std::nullopt;
}

std::string defaultRule(std::string_view routing) {
  return routing == kRoutingSplit ? "режим «split»: всё, кроме российских сетей, — через защиту"
                                  : "режим «full»: весь трафик — через защиту";
}

// Reads Target, Direction, DecidedBy and Routing, so all four must be set before the call.
std::string sentence(const Explanation& e) {
  std::string head = fmt::format("{} идёт {}: ", e.Target, directionWords(e.Direction));
  if (e.DecidedBy.Kind == kByUser) {
    return head + fmt::format("ваше правило «{} — {}»", e.DecidedBy.Rule, directionWords(e.Direction));
  }
  if (e.DecidedBy.Kind == kByBase) {
    return head + fmt::format("сеть {} из базового списка («российское — напрямую»)", e.DecidedBy.Rule);
  }
  if (e.Routing == kRoutingSplit) {
    return head + "ваших правил для него нет, в базовом списке его нет, а в режиме «split» остальное идёт через защиту";
  }
  return head + "ваших правил для него нет, а в режиме «full» весь трафик идёт через защиту";
}

}  // namespace

std::optional<std::string> IPv6Question(std::string_view input) {
  std::string_view s = strings::TrimUnicodeSpace(input);
  if (size_t at = s.find("://"); at != std::string_view::npos) {
    std::string scheme = strings::ToLowerAscii(s.substr(0, at));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    s = s.substr(at + 3);
  }
  if (s.starts_with('[')) {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(close + 1);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // After the bracket only a colon with at least one digit may follow; a bare ":" or other text
    // is refused. The port's range is not checked.
    if (!rest.empty() && (rest.front() != ':' || rest.size() == 1 ||
                          rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
      return std::nullopt;
    }
    s = s.substr(1, close - 1);
  } else if (s.find_first_of("/?#") != std::string_view::npos) {
    // Without brackets a port cannot be told from the address's last group,
    // nor a path from a prefix length.
    return std::nullopt;
  }
  auto net = ParseAddressNetwork(strings::ToLowerAscii(s));
  // IPv4 is turned away here, since such targets have their own path through NormalizeTarget.
  if (!net || net->v4) return std::nullopt;
  return net->String();
}

Explanation Explain(std::string_view target, const Active& active, const std::vector<Network>& base,
                    std::string_view routing) {
  Explanation out;
  out.Target = std::string(target);
  // Any value other than "split", the empty one included, is treated as "full", so the result only
  // ever names one of the two modes.
  out.Routing = std::string(routing == kRoutingSplit ? kRoutingSplit : kRoutingFull);
  const bool split = out.Routing == kRoutingSplit;

  std::vector<Entry> users = userMatches(target, active);
  std::optional<Network> inBase = baseMatch(target, base);
  if (!users.empty()) {
    out.Direction = users.front().Direction;
    out.DecidedBy = {std::string(kByUser), users.front().Target};
    for (size_t i = 1; i < users.size(); ++i) {
      out.AlsoMatching.push_back(
          {std::string(kByUser), users[i].Target, users[i].Direction, std::string(kLessSpecific)});
    }
  } else if (inBase && split) {
    out.Direction = std::string(kDirect);
    out.DecidedBy = {std::string(kByBase), inBase->String()};
  } else {
    out.Direction = std::string(kThroughProtection);
    out.DecidedBy = {std::string(kByDefault), defaultRule(out.Routing)};
  }
  // In split mode a base match that did not decide can only have lost to a user rule, so the mode
  // alone is enough to choose the reason.
  if (inBase && out.DecidedBy.Kind != kByBase) {
    // Under the user's rule the base network loses in both modes; in the
    // full mode it never takes part at all.
    std::string_view why = split ? kUserOverBase : kBaseOffInFull;
    out.AlsoMatching.push_back({std::string(kByBase), inBase->String(), std::string(kDirect), std::string(why)});
  }
  out.Text = sentence(out);
  return out;
}

void LosingMatch::write(json::Writer& w) const {
  w.beginObject().member("kind", Kind).member("rule", Rule).member("direction", Direction);
  w.member("reason", Reason).endObject();
}

void Explanation::write(json::Writer& w) const {
  w.beginObject().member("target", Target).member("routing", Routing).member("direction", Direction);
  w.key("decided_by").beginObject().member("kind", DecidedBy.Kind).member("rule", DecidedBy.Rule).endObject();
  w.key("also_matching").beginArray();
  for (const auto& m : AlsoMatching) m.write(w);
  w.endArray().member("text", Text).endObject();
}

}  // namespace brelt::exceptions
