#include "parse/subscription.h"

#include <cstdint>
#include <optional>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "crypto/base64.h"
#include "parse/text.h"

namespace brelt::parse {
namespace {

constexpr std::string_view kHappPrefix = "happ://routing/onadd/";
constexpr std::string_view kVlessPrefix = "vless://";

// The profile's name as a record with one text field "Name" is decoded from
// JSON: every member whose key names it (letter case ignored) sets it in
// document order, a null leaves it, any other type refuses the document.
std::optional<std::string> profileName(std::string_view payload) {
  Result<boost::json::value> doc = json::Parse(payload);
  if (!doc.has_value() || !doc->is_object()) return std::nullopt;
  std::string name;
  for (const auto& member : doc->get_object()) {
    if (!strings::EqualFoldAscii(member.key(), "Name") || member.value().is_null()) continue;
    if (!member.value().is_string()) return std::nullopt;
    name = std::string(member.value().get_string());
  }
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

Result<Subscription> ParseSubscription(std::string_view text) {
  Subscription sub;
  bool haveHapp = false;
  LineReader lines(text);
  while (std::optional<std::string_view> next = lines.next()) {
    std::string_view line = *next;
    if (line.empty()) continue;
    if (haveHapp) {
      if (!line.starts_with(kVlessPrefix)) return Fail("подписка: строка не vless://");
      sub.VlessLinks.emplace_back(line);
      continue;
    }
    if (!line.starts_with(kHappPrefix)) return Fail("подписка: первая строка не happ://routing/onadd/…");
    // Read as the link generators' decoders read it (line breaks skipped,
    // unused bits of the last character not checked).
    Result<std::vector<uint8_t>> payload =
        crypto::Base64Decode(line.substr(kHappPrefix.size()), crypto::Base64Mode::Lenient);
    if (!payload.has_value()) return Fail("подписка: happ-ссылка не base64");
    std::optional<std::string> name =
        profileName(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!name) return Fail("подписка: happ-ссылка не содержит профиль с именем");
    sub.HappLink = std::string(line);
    sub.ProfileName = *std::move(name);
    haveHapp = true;
  }
  if (!haveHapp) return Fail("подписка: пусто");
  if (sub.VlessLinks.empty()) return Fail("подписка: нет ни одной vless-ссылки");
  return sub;
}

}  // namespace brelt::parse
