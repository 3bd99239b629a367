/*
 * Picks the server address and entry port out of shell-style assignments, line by line, without
 * running or expanding anything. ParseClientConf cleans each value, then hands it to
 * CanonicalAddress or to port; the first bad value of either key ends the parse with an error,
 * even if a later line would have replaced it.
 */
#include "parse/client_conf.h"

#include <optional>

#include "base/strings.h"
#include "parse/address.h"
#include "parse/text.h"

namespace brelt::parse {
namespace {

std::string_view trimQuotes(std::string_view v) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && isQuote(v.front())) v.remove_prefix(1);
  while (!v.empty() && isQuote(v.back())) v.remove_suffix(1);
  return v;
}

// A decimal integer as the shell tools write it (an optional sign, then
// digits), within 1..65535.
std::optional<int64_t> port(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    // Checking after each digit keeps n small, so a digit string of any length cannot overflow:
    // "70000" is refused at its fifth digit.
    if (n > 65535) return std::nullopt;
  }
  // The sign is judged last, so "+443" gives 443, while "-1", "-0" and "0" are all refused.
  if (negative || n < 1) return std::nullopt;
  return n;
}

}  // namespace

Result<ClientConf> ParseClientConf(std::string_view text) {
  ClientConf conf;
  bool haveServer = false;
  LineReader lines(text);
  while (std::optional<std::string_view> next = lines.next()) {
    std::string_view line = *next;
    if (line.starts_with("export ")) line.remove_prefix(7);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = strings::TrimUnicodeSpace(line.substr(0, eq));
    // White space goes before the quotes, so blanks inside the quotes stay part of the value.
    std::string_view value = trimQuotes(strings::TrimUnicodeSpace(line.substr(eq + 1)));
    if (key == "SERVER_IP") {
      std::optional<std::string> addr = CanonicalAddress(value, Zone::Allow);
      if (!addr) return Fail("vpn.conf: SERVER_IP не IP-адрес");
      conf.ServerIP = *std::move(addr);
      haveServer = true;
    } else if (key == "ENTRY_PORT") {
      std::optional<int64_t> p = port(value);
      if (!p) return Fail("vpn.conf: ENTRY_PORT не порт");
      conf.EntryPort = *p;
    }
  }
  // The port has a default but the address has none, so a text without SERVER_IP, an empty one
  // included, is an error.
  if (!haveServer) return Fail("vpn.conf: нет SERVER_IP");
  return conf;
}

}  // namespace brelt::parse
