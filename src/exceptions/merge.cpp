/*
 * Works out how the user's entries interact with the base networks and with one another, then
 * shapes the outcome for the phones. Merge sorts, splits the targets by direction, runs a base
 * pass over the network entries and then a nested pass over pairs, all appending to one Active, so
 * base conflicts precede nested ones. Overlay reads that Active and keeps its order. A slash is
 * what marks a target as a network throughout, so targets must arrive in canonical form.
 */
#include "exceptions/merge.h"
#include "exceptions/merge_internal.h"

#include <algorithm>
#include <optional>

namespace brelt::exceptions {

namespace {

constexpr std::string_view kBaseWinner = "ваше правило «через защиту» сильнее базы «российское — напрямую»";
constexpr std::string_view kNestedWinner = "побеждает более конкретное правило: ";

bool isNetworkText(std::string_view t) { return t.find('/') != std::string_view::npos; }

std::optional<Network> asNetwork(std::string_view t) {
  if (!isNetworkText(t)) return std::nullopt;
  return ParseNetwork(t);
}

// `longer` is a subdomain of `shorter`.
bool endsWithLabel(std::string_view longer, std::string_view shorter) {
  // The size test comes first so that the index below cannot wrap. The dot keeps matches on label
  // borders: against "example.com" (11 characters), "a.example.com" has a dot at 13 - 11 - 1 = 1
  // and matches, while "badexample.com" has a "d" at 2 and does not.
  return longer.size() > shorter.size() && longer.ends_with(shorter) &&
         longer[longer.size() - shorter.size() - 1] == '.';
}

bool domainNested(std::string_view a, std::string_view b) {
  return a == b || endsWithLabel(a, b) || endsWithLabel(b, a);
}

// The base pass for one network entry: the first base network that decides.
void baseCheck(const Entry& e, const Network& net, const std::vector<Network>& base, Active& out) {
  bool through = e.Direction == kThroughProtection;
  for (const Network& b : base) {
    if (!b.Overlaps(net)) continue;
    // An entry through protection clashes with a base network whether that is wider or narrower,
    // and the first overlap ends the scan, so one entry yields at most one base conflict.
    if (through) {
      out.Conflicts.push_back({e.Target, b.String(), "base", std::string(kBaseWinner)});
      return;
    }
    if (b.bits <= net.bits) {
      out.Redundant.push_back(e.Target);
      return;
    }
  }
}

void writeEntryList(json::Writer& w, std::string_view key, const std::vector<Conflict>& list) {
  w.key(key).beginArray();
  for (const auto& c : list) c.write(w);
  w.endArray();
}

}  // namespace

bool Valid(std::string_view direction) { return direction == kThroughProtection || direction == kDirect; }

int specificity(std::string_view target) {
  if (auto net = asNetwork(target)) return 1000 + net->bits;
  return static_cast<int>(std::count(target.begin(), target.end(), '.')) + 1;
}

std::vector<Entry> sortedEntries(const std::vector<Entry>& entries) {
  struct Keyed {
    int spec;
    const Entry* e;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (const auto& e : entries) keyed.push_back({specificity(e.Target), &e});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.spec != b.spec) return a.spec > b.spec;
    if (a.e->Target == b.e->Target) return a.e->Direction < b.e->Direction;
    return a.e->Target < b.e->Target;
  });
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (const auto& k : keyed) out.push_back(*k.e);
  return out;
}

bool nested(std::string_view a, std::string_view b) {
  bool an = isNetworkText(a), bn = isNetworkText(b);
  if (an != bn) return false;
  if (!an) return domainNested(a, b);
  auto na = ParseNetwork(a), nb = ParseNetwork(b);
  return na && nb && na->Overlaps(*nb);
}

bool covers(std::string_view rule, std::string_view target) {
  bool rn = isNetworkText(rule), tn = isNetworkText(target);
  if (rn != tn) return false;
  if (!rn) return rule == target || endsWithLabel(target, rule);
  auto nr = ParseNetwork(rule), nt = ParseNetwork(target);
  return nr && nt && nr->bits <= nt->bits && nr->Overlaps(*nt);
}

Result<Active> Merge(const Context& ctx, const std::vector<Network>& base, int64_t count, std::string_view sha256,
                     const std::vector<Entry>& entries) {
  std::vector<Entry> sorted = sortedEntries(entries);
  Active out;
  out.BaseLines = count;
  out.BaseSHA256 = std::string(sha256);
  for (const auto& e : sorted) (e.Direction == kThroughProtection ? out.Through : out.Direct).push_back(e.Target);
  for (const auto& e : sorted) {
    if (ctx.done()) return Fail(ctx.err());
    if (auto net = asNetwork(e.Target)) baseCheck(e, *net, base, out);
  }
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (ctx.done()) return Fail(ctx.err());
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      // Sorting already put the more specific target of a nested pair at i, so sorted[i] can be
      // named the winner without comparing again. With a.example.com direct and example.com
      // through protection, scores 3 and 2 place a.example.com first, and it wins.
      if (sorted[i].Direction == sorted[j].Direction || !nested(sorted[i].Target, sorted[j].Target)) continue;
      out.Conflicts.push_back(
          {sorted[i].Target, sorted[j].Target, "nested", std::string(kNestedWinner) + sorted[i].Target});
    }
  }
  return out;
}

PhoneOverlay Overlay(const Active& active, int64_t revision) {
  PhoneOverlay o;
  o.Revision = revision;
  o.BaseSHA256 = active.BaseSHA256;
  auto place = [](const std::string& t, std::vector<std::string>& sites, std::vector<std::string>& ips) {
    if (isNetworkText(t)) {
      ips.push_back(t);
    } else {
      sites.push_back("domain:" + t);
    }
  };
  // Conflicts and Redundant are not consulted here, so entries reported there still reach the
  // phones.
  for (const auto& t : active.Through) place(t, o.ProxySites, o.ProxyIp);
  for (const auto& t : active.Direct) place(t, o.DirectSites, o.DirectIp);
  return o;
}

void Entry::write(json::Writer& w) const {
  w.beginObject().member("target", Target).member("direction", Direction).endObject();
}

void Conflict::write(json::Writer& w) const {
  w.beginObject().member("target", Target).member("with", With).member("kind", Kind).member("winner", Winner);
  w.endObject();
}

void Active::write(json::Writer& w) const {
  w.beginObject().member("base_lines", BaseLines).member("base_sha256", BaseSHA256);
  w.member("through", Through).member("direct", Direct);
  writeEntryList(w, "conflicts", Conflicts);
  w.member("redundant", Redundant).endObject();
}

void PhoneOverlay::write(json::Writer& w) const {
  w.beginObject().member("revision", Revision).member("base_sha256", BaseSHA256);
  w.member("DirectSites", DirectSites).member("ProxySites", ProxySites);
  w.member("DirectIp", DirectIp).member("ProxyIp", ProxyIp).endObject();
}

}  // namespace brelt::exceptions
