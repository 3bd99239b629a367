/*
 * Accepts a reply only when it splits into exactly one token that CanonicalAddress reads as an
 * address, so an empty reply or an error page of several words fails.
 */
#include "parse/external_ip.h"

#include "base/strings.h"
#include "parse/address.h"

namespace brelt::parse {

Result<std::string> ParseExternalIP(std::string_view reply) {
  std::vector<std::string_view> tokens = strings::UnicodeFields(reply);
  if (tokens.size() != 1) return Failf("внешний адрес: ждали один токен, получено {}", tokens.size());
  std::optional<std::string> addr = CanonicalAddress(tokens[0], Zone::Refuse);
  if (!addr) return Fail("внешний адрес: ответ не похож на IP-адрес");
  return *std::move(addr);
}

}  // namespace brelt::parse
