#include "parse/subscription.h"

#include <array>
#include <cstdint>
#include <optional>

#include <boost/json/value.hpp>

#include "base/json.h"
#include "parse/text.h"

namespace brelt::parse {
namespace {

constexpr std::string_view kHappPrefix = "happ://routing/onadd/";
constexpr std::string_view kVlessPrefix = "vless://";

constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

// Standard Base64 with "=" padding required. Line breaks inside are skipped
// and unused bits of the last character are not checked, as the link
// generators' decoders do.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    size_t pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = k < 4 - pad ? kBase64Values[static_cast<unsigned char>(clean[i + k])] : 0;
      if (v < 0) return std::nullopt;
      acc = acc << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(acc >> 16);
    if (pad < 2) out += static_cast<char>(acc >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(acc & 0xFF);
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The profile's name as a record with one text field "Name" is decoded from
// JSON: every member whose key names it (letter case ignored) sets it in
// document order, a null leaves it, any other type refuses the document.
std::optional<std::string> profileName(std::string_view payload) {
  Result<boost::json::value> doc = json::Parse(payload);
  if (!doc.has_value() || !doc->is_object()) return std::nullopt;
  std::string name;
  for (const auto& member : doc->get_object()) {
    if (!equalFoldAscii(member.key(), "Name") || member.value().is_null()) continue;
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
    std::optional<std::string> payload = decodeBase64(line.substr(kHappPrefix.size()));
    if (!payload) return Fail("подписка: happ-ссылка не base64");
    std::optional<std::string> name = profileName(*payload);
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
