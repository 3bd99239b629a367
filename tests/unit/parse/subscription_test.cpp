/*
 * Checks the parser of a subscription text: a routing link with a base64 JSON profile on the first
 * non-blank line, then one or more vless links. The parser returns the routing link as text, the
 * profile name taken from its JSON, and the vless links in order. The tests build links with a
 * small encoder of their own, so the decoder is not checked against itself. Hand-written payloads
 * cover the padding and stray bits which that encoder cannot produce.
 */
#include "parse/subscription.h"

#include <gtest/gtest.h>

namespace brelt::parse {
namespace {

// Packs three bytes into 24 bits and emits four groups of six, padded with =. For "ab" the bits
// are 011000 010110 0010(00), indexes 24, 22 and 8, so the result is "YWI=".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Without the cast a byte above 0x7F, as in Cyrillic text, could be sign-extended and spoil
    // the neighbouring groups.
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    // Shifts bind tighter than &, so this reads as (n >> 18) & 63.
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

std::string happ(std::string_view json) { return "happ://routing/onadd/" + base64(json); }

// The Cyrillic name must pass through base64 and JSON as unchanged UTF-8.
const std::string kProfile =
    R"({"Name":"Дозор-Иван","GlobalProxy":"true","DirectSites":["geosite:category-ru"],"DomainStrategy":"IPIfNonMatch"})";
const std::string kVless1 =
    "vless://0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0@203.0.113.7:443?encryption=none&flow=xtls-rprx-vision"
    "&security=reality&sni=www.microsoft.com&fp=chrome&pbk=Zm9vYmFy&sid=6ba85179e30d4fc2&type=tcp#Иван-ноутбук";
const std::string kVless2 = "vless://11111111-2222-3333-4444-555555555555@203.0.113.7:443?type=tcp#Иван-телефон";

TEST(ParseSubscription, Parsed) {
  // Blank lines may stand before, between and after the links, and blanks around a link are cut.
  // The Cyrillic fragment after # stays part of it.
  std::string text = "\r\n" + happ(kProfile) + "\r\n\r\n" + kVless1 + "\r\n  " + kVless2 + "  \n\n";
  Result<Subscription> got = ParseSubscription(text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->HappLink, happ(kProfile));
  EXPECT_EQ(got->ProfileName, "Дозор-Иван");
  EXPECT_EQ(got->VlessLinks, (std::vector<std::string>{kVless1, kVless2}));
}

TEST(ParseSubscription, ProfileNameKey) {
  // The key is matched without regard to case. A null leaves the earlier name in place, whereas a
  // number is refused in the error table.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"lower"})", "lower"},
      {R"({"NAME":"upper"})", "upper"},
      {R"({"Name":"first","nAmE":"second"})", "second"},  // every matching member sets it, in order
      {R"({"Name":"kept","name":null})", "kept"},
      {R"( {"Other":1,"Name":"x\u0020y"} )", "x y"},
  };
  for (const auto& [json, want] : cases) {
    Result<Subscription> got = ParseSubscription(happ(json) + "\n" + kVless2);
    ASSERT_TRUE(got.has_value()) << json << ": " << got.error().message();
    EXPECT_EQ(got->ProfileName, want) << json;
  }
}

TEST(ParseSubscription, UnusedBitsOfLastCharacterIgnored) {
  // "ifR==" carries the same bytes as "ifQ==" with a stray low bit set.
  Result<Subscription> got = ParseSubscription("happ://routing/onadd/eyJOYW1lIjoiYWIifR==\n" + kVless1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Q is 010000 and R is 010001; before == only the top two bits carry data, and they are 01 in
  // both.
  EXPECT_EQ(got->ProfileName, "ab");
}

TEST(ParseSubscription, CarriageReturnInsideTheLinkSkipped) {
  // A lone carriage return does not end the line. The decoder steps over it, yet the returned link
  // keeps it.
  const std::string link = "happ://routing/onadd/eyJOYW1l\rIjoiYWIifQ==";
  Result<Subscription> got = ParseSubscription(link + "\n" + kVless1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ProfileName, "ab");
  EXPECT_EQ(got->HappLink, link);
}

TEST(ParseSubscription, Errors) {
  const std::string kNoName = "подписка: happ-ссылка не содержит профиль с именем";
  // Base64 is judged before the profile: an empty payload decodes to nothing and fails for want of
  // a name. "e30=" alone is "{}", but data after padding is refused, as are surplus = signs. A
  // wrong "name" spoils a good "Name" before it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "подписка: пусто"},
      {" \r\n\n\t\n", "подписка: пусто"},
      {kVless1 + "\n" + happ(kProfile), "подписка: первая строка не happ://routing/onadd/…"},
      {"HAPP://routing/onadd/" + base64(kProfile) + "\n" + kVless1, "подписка: первая строка не happ://routing/onadd/…"},
      {"happ://routing/onadd/not base64!\n" + kVless1, "подписка: happ-ссылка не base64"},
      {"happ://routing/onadd/" + base64(kProfile).substr(1) + "\n" + kVless1, "подписка: happ-ссылка не base64"},
      {"happ://routing/onadd/eyJOYW1lIjoiYWIifQ\n" + kVless1, "подписка: happ-ссылка не base64"},  // padding missing
      {"happ://routing/onadd/eyJOYW1lIjoiYWJjIn0\n" + kVless1, "подписка: happ-ссылка не base64"},
      {"happ://routing/onadd/eyJOYW1lIjoiYSJ9====\n" + kVless1, "подписка: happ-ссылка не base64"},
      {"happ://routing/onadd/e30=e30=\n" + kVless1, "подписка: happ-ссылка не base64"},
      {happ(R"({"Name":""})") + "\n" + kVless1, kNoName},
      {happ(R"({"Title":"x"})") + "\n" + kVless1, kNoName},
      {happ(R"({"Name":42})") + "\n" + kVless1, kNoName},
      {happ(R"({"Name":"a","name":42})") + "\n" + kVless1, kNoName},
      {happ(R"(["Name","x"])") + "\n" + kVless1, kNoName},
      {happ(R"({"Name":"x"} trailing)") + "\n" + kVless1, kNoName},
      {happ("") + "\n" + kVless1, kNoName},
      {happ(kProfile) + "\n\n   \r\n", "подписка: нет ни одной vless-ссылки"},
      {happ(kProfile), "подписка: нет ни одной vless-ссылки"},
      {happ(kProfile) + "\n" + kVless1 + "\ntrojan://x@203.0.113.7:443", "подписка: строка не vless://"},
      {happ(kProfile) + "\n" + happ(kProfile), "подписка: строка не vless://"},
  };
  for (const auto& [text, want] : cases) {
    Result<Subscription> got = ParseSubscription(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace brelt::parse
