/*
 * Checks how the reply of an address service becomes one canonical IP string. The reply must first
 * hold exactly one token between blanks, Unicode ones included, and that token must then parse as
 * an address. The three tests follow these stages: accepted forms, wrong token counts, and single
 * tokens that are no address.
 */
#include "parse/external_ip.h"

#include <gtest/gtest.h>

namespace brelt::parse {
namespace {

struct AddrCase {
  std::string_view reply;
  std::string_view want;
};

TEST(ParseExternalIP, CanonicalAddress) {
  const AddrCase cases[] = {
      {"203.0.113.7\n", "203.0.113.7"},
      {"  203.0.113.7\r\n", "203.0.113.7"},
      {"\xC2\xA0" "198.51.100.1\xE3\x80\x80", "198.51.100.1"},  // NBSP and ideographic space around
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},          // longest zero run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},        // first of equal runs
      {"2001:db8:0:1:2:3:4:5", "2001:db8:0:1:2:3:4:5"},     // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = ParseExternalIP(c.reply);
    ASSERT_TRUE(got.has_value()) << c.reply << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.reply;
  }
}

TEST(ParseExternalIP, TokenCount) {
  // "a\xC2\xA0" is a separate literal because a hex escape would otherwise swallow the b that
  // follows.
  const std::pair<std::string_view, int> cases[] = {
      {"", 0}, {" \n\t", 0}, {"203.0.113.7 198.51.100.1", 2}, {"ip: 203.0.113.7\n", 2}, {"a\xC2\xA0" "b c", 3},
  };
  for (const auto& [reply, n] : cases) {
    Result<std::string> got = ParseExternalIP(reply);
    ASSERT_FALSE(got.has_value()) << reply;
    EXPECT_EQ(got.error().message(), "внешний адрес: ждали один токен, получено " + std::to_string(n));
  }
}

TEST(ParseExternalIP, NotAnAddress) {
  // Each entry is a single token, so the refusal comes from the address check. A zone such as
  // %eth0 is refused here, though the client configuration keeps it.
  const std::string_view cases[] = {
      "fe80::1%eth0",    "fe80::1%",        "1.2.3.4%eth0", "01.2.3.4",   "1.2.3.04",  "1.2.3",
      "1.2.3.4.5",       "256.1.1.1",       "1.2.3.4:80",   "[::1]",      "::1::",     "1:2:3:4:5:6:7:8:9",
      "2001:db8::12345", "::ffff:01.2.3.4", "1.2.3.4::",    "example.com", "<html>",   "0x1.2.3.4",
  };
  for (std::string_view reply : cases) {
    Result<std::string> got = ParseExternalIP(reply);
    ASSERT_FALSE(got.has_value()) << reply << " -> " << *got;
    EXPECT_EQ(got.error().message(), "внешний адрес: ответ не похож на IP-адрес") << reply;
  }
}

}  // namespace
}  // namespace brelt::parse
