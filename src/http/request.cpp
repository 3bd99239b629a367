/*
 * Turns the raw text of a request into values a handler can use. SplitTarget relies on
 * TargetAuthority to find how much of an absolute target to cut. QueryParam, and QueryValue
 * through it, scans the still-encoded query on every call and decodes as it goes, so a changed
 * query shows in the next lookup.
 */
#include "http/request.h"

#include "base/strings.h"

namespace brelt::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::optional<std::string_view> TargetAuthority(std::string_view target) {
  if (target.starts_with('/')) return std::nullopt;
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?"));
}

void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (std::optional<std::string_view> authority = TargetAuthority(target)) {
    // absolute-form: scheme "://" authority, then the origin-form part
    target = target.substr(authority->data() + authority->size() - target.data());
  }
  size_t q = target.find('?');
  std::string_view p = target.substr(0, q);
  path.assign(p.empty() ? std::string_view("/") : p);
  query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
      continue;
    }
    // Both digits must lie inside s, so a trailing "%4" stays as it is. A decoded byte is not
    // looked at again: "%2B" gives '+', not a blank.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127: 0xD0 becomes "%D0".
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Request::QueryValue(std::string_view key) const { return QueryParam(key).value_or(std::string()); }

std::optional<std::string> Request::QueryParam(std::string_view key) const {
  for (std::string_view pair : strings::Split(query, '&')) {
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    // Names are decoded too, so "%6B=1" answers for "k"; the first match wins.
    if (QueryUnescape(k) != key) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::string Request::Cookie(std::string_view name) const {
  for (const std::string& line : headers.Values("Cookie")) {
    for (std::string_view part : strings::Split(line, ';')) {
      part = strings::TrimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || strings::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = strings::TrimSpace(part.substr(eq + 1));
      // Without the size check a lone quote would count as both ends and be lost.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

Result<std::string_view> Request::ReadBody(std::size_t limit) const {
  if (source != nullptr) return source->Read(limit);
  if (body.size() > limit) return Fail(ErrBodyTooLarge);
  // The view is into body, so it lasts only while that string stays unchanged.
  return std::string_view(body);
}

}  // namespace brelt::http
