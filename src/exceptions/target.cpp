/*
 * Reduces typed text to one storable target by peeling off parts in a fixed order: spaces, scheme,
 * path, port, trailing dot, letter case. What remains is classified as an address first and as a
 * domain last. Each step relies on the ones before it, and the first that fails returns its reason
 * through bad. Feeding a canonical target back in yields the same text.
 */
#include "exceptions/target.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace brelt::exceptions {

namespace {

constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxLabel = 63;

std::unexpected<Error> bad(std::string_view why) {
  return std::unexpected<Error>(Error::withCause(fmt::format("{}: {}", ErrBadTarget.message(), why), ErrBadTarget));
}

bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool digitsAndDots(std::string_view s) {
  for (char c : s) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  return true;
}

// Step 2: "http://" and "https://" are dropped, any other scheme refused.
Result<std::string_view> dropScheme(std::string_view s) {
  size_t at = s.find("://");
  if (at == std::string_view::npos) return s;
  std::string scheme = strings::ToLowerAscii(s.substr(0, at));
  if (scheme != "http" && scheme != "https") {
    return bad(fmt::format("схема {} не поддерживается", strings::Quote(scheme)));
  }
  return s.substr(at + 3);
}

// Steps 4 and 5: no user information; a port is dropped.
Result<std::string_view> dropPort(std::string_view s) {
  if (s.find('@') != std::string_view::npos) return bad("логин в адресе не нужен");
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return s;
  if (!digitsOnly(s.substr(colon + 1))) return bad("после «:» должен быть порт");
  return s.substr(0, colon);
}

Status checkLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel) return bad("пустая или слишком длинная часть имени");
  if (label.front() == '-' || label.back() == '-') {
    return bad("часть имени не может начинаться или кончаться дефисом");
  }
  for (char ch : label) {
    // Plain char may be signed, and then the 0x80 test below would never hold.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') continue;
    if (c >= 0x80) return bad("русские буквы — в виде xn-- (punycode)");
    return bad(fmt::format("недопустимый символ {}", strings::Quote(std::string_view(&ch, 1))));
  }
  return Ok();
}

}  // namespace

Status checkDomain(std::string_view name) {
  if (name.size() > kMaxDomain) return bad("слишком длинный");
  auto labels = strings::Split(name, '.');
  if (labels.size() < 2) return bad("нужен адрес сайта (example.com), IPv4-адрес (203.0.113.5) или сеть (10.0.0.0/8)");
  for (std::string_view label : labels) BRELT_TRY(checkLabel(label));
  return Ok();
}

std::string canonPrefix(const Network& n) { return n.String(); }

Result<std::string> NormalizeTarget(std::string_view input) {
  std::string_view s = strings::TrimUnicodeSpace(input);
  if (s.empty()) return bad("пусто");
  BRELT_ASSIGN_OR_RETURN(s, dropScheme(s));

  size_t cut = s.find_first_of("/?#");
  if (cut != std::string_view::npos) {
    if (auto net = ParseNetwork(s); net && net->v4) return canonPrefix(*net);
    s = s.substr(0, cut);
  }
  // Runs after the path is gone, so a colon or "@" inside a path, as in "example.com/@name", is
  // not mistaken for a port or a log-in.
  BRELT_ASSIGN_OR_RETURN(s, dropPort(s));
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string host = strings::ToLowerAscii(s);
  if (host.empty()) return bad("пусто");

  // The added length gives a single address the slash by which the merge tells networks from
  // domains.
  if (auto v4 = ParseIPv4(host)) return host + "/32";
  if (IsIPv6(host)) return bad("поддерживается только IPv4");
  if (digitsAndDots(host)) return bad("это не IPv4-адрес");
  // The name is already in lower case here, which checkLabel needs because it refuses capital
  // letters.
  BRELT_TRY(checkDomain(host));
  return host;
}

}  // namespace brelt::exceptions
