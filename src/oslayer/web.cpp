/*
 * Cuts the host out of an http or https address by plain text search, without validating it, and
 * gives an empty string for other schemes.
 */
#include "oslayer/web.h"

#include "base/strings.h"

namespace brelt::oslayer::internal {

// scheme://[userinfo@]host[:port][/?#…]; an IPv6 literal keeps no brackets.
std::string urlHost(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = strings::ToLowerAscii(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace brelt::oslayer::internal
