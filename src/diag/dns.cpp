/*
 * Reads the text of a DNS probe into packet counts per resolver and judges those counts against an
 * allowed list. Lines pass one by one through ProbeReader, which holds the header state and a
 * running sum; the header must come before the data lines, and the sum must equal its total.
 * Addresses are stored in canonical text, which is what lets DNSLeak compare them with the allowed
 * list as plain strings.
 */
#include "diag/dns.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "diag/address.h"

namespace brelt::diag {
namespace {

constexpr std::string_view kHeader = "DNS-ПРОБА v1 пакетов=";

// A decimal integer of ASCII digits only (no sign, no blanks) that fits int64.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "5x" is refused. from_chars accepts a minus sign, hence
  // the separate check, which also turns away "-0".
  if (ec != std::errc() || end != s.data() + s.size() || s.front() == '-') return std::nullopt;
  return v;
}

// Adds without overflowing: a resolver whose count no longer fits can only be
// part of a probe whose sum disagrees with its header, which is refused.
void addCapped(int64_t& into, int64_t n) {
  if (__builtin_add_overflow(into, n, &into)) into = std::numeric_limits<int64_t>::max();
}

struct ProbeReader {
  DNSProbe probe;
  bool headerSeen = false;
  // Wider than any count, so a sum of many large lines is still printed exactly.
  __int128 sum = 0;

  Status header(std::string_view rest) {
    if (headerSeen) return Fail("проба DNS: шапка дважды");
    std::optional<int64_t> total = decimal(rest);
    if (!total) return Fail("проба DNS: число пакетов в шапке не разобрано");
    probe.Total = *total;
    headerSeen = true;
    return Ok();
  }

  Status data(std::string_view line) {
    std::vector<std::string_view> f = strings::UnicodeFields(line);
    // The size is tested before any field is indexed. A data line ahead of the header ends up here
    // too, as an unexpected line.
    if (!headerSeen || f.size() != 4 || f[0] != "резолвер" || f[2] != "пакетов") {
      return Failf("проба DNS: неожиданная строка {}", strings::Quote(line));
    }
    std::optional<IPAddr> addr = parseIP(f[1]);
    if (!addr) return Failf("проба DNS: {} не IP-адрес", strings::Quote(f[1]));
    std::optional<int64_t> count = decimal(f[3]);
    // A line naming a resolver must stand for at least one packet; zero is an error, not an empty
    // entry.
    if (!count || *count < 1) return Failf("проба DNS: число пакетов в строке {}", strings::Quote(line));
    // A resolver named on several lines adds up: 3 and then 2 leave 5 under one key, even if one
    // line wrote the address in its IPv4-mapped form.
    addCapped(probe.Resolvers[ipText(*addr)], *count);
    sum += *count;
    return Ok();
  }
};

}  // namespace

Result<DNSProbe> ParseDNSProbe(std::string_view output) {
  ProbeReader r;
  for (std::string_view raw : strings::Split(output, '\n')) {
    std::string_view line = strings::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    if (line.starts_with(kHeader)) {
      BRELT_TRY(r.header(line.substr(kHeader.size())));
    } else {
      BRELT_TRY(r.data(line));
    }
  }
  if (!r.headerSeen) return Failf("проба DNS: нет шапки {}", strings::Quote(fmt::format("{}N", kHeader)));
  // The sum catches lost or altered lines: a header of 5 with lines of 3 and 1 gives 4 and is
  // refused. A header of 0 with no data lines passes and leaves the map empty.
  if (r.sum != r.probe.Total) {
    return Failf("проба DNS: сумма строк {} не равна числу в шапке {}", r.sum, r.probe.Total);
  }
  return std::move(r.probe);
}

Verdict DNSLeak(int64_t total, const std::map<std::string, int64_t>& resolvers,
                std::span<const std::string_view> allowed) {
  std::vector<std::string> stray;
  for (const auto& [addr, n] : resolvers) {
    if (std::find(allowed.begin(), allowed.end(), addr) == allowed.end()) {
      stray.push_back(fmt::format("{} ({})", addr, n));
    }
  }
  std::sort(stray.begin(), stray.end());
  Verdict v;
  v.ID = kIDDNS;
  v.Title = kTitleDNS;
  // A stray resolver decides the verdict whatever the total is, so the total matters only once the
  // list is empty.
  if (!stray.empty()) {
    v.Level = Level::Bad;
    v.Detail = "DNS-запросы уходили мимо разрешённых резолверов: " + strings::Join(stray, ", ");
  } else if (total > 0) {
    v.Level = Level::Ok;
    v.Detail = fmt::format("все {} DNS-пакетов — к разрешённым резолверам", total);
  } else {
    // The level is not set here because a new Verdict already starts as Unchecked.
    v.Detail = "за время пробы DNS-запросов не было — проверять нечего";
    v.Gate = "нажмите «Проверить сейчас» и сразу откройте в браузере любой сайт: проверке нужны DNS-запросы";
  }
  return v;
}

}  // namespace brelt::diag
