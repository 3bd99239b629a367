/*
 * Table tests for address parsing: accepted spellings must come back as one canonical text with
 * the right family, and near misses must give no value.
 */
#include "diag/address.h"

#include <gtest/gtest.h>

namespace brelt::diag {
namespace {

TEST(ParseIP, CanonicalTexts) {
  struct Case {
    const char* in;
    const char* canonical;
    bool v4;
  };
  // An IPv4-mapped address counts as IPv4: the groups 808:808 hold the bytes 8, 8, 8, 8, so it
  // prints as 8.8.8.8.
  const Case cases[] = {
      {"1.1.1.1", "1.1.1.1", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"::ffff:8.8.8.8", "8.8.8.8", true},
      {"::FFFF:808:808", "8.8.8.8", true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", false},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", false},  // longer run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},  // first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", false},         // a lone zero group stays
      {"0:0:0:0:0:0:0:0", "::", false},
      {"::1", "::1", false},
      {"fe80::", "fe80::", false},
      {"::1.2.3.4", "::102:304", false},  // IPv4-compatible is not mapped
      {"2606:4700:4700::1111", "2606:4700:4700::1111", false},
  };
  for (const Case& c : cases) {
    auto a = parseIP(c.in);
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(ipText(*a), c.canonical) << c.in;
    EXPECT_EQ(a->v4, c.v4) << c.in;
  }
}

TEST(ParseIP, RefusesNonAddresses) {
  // The whole string must be a bare address, so spaces, a zone, brackets, a port or a leading zero
  // in an octet refuse it.
  for (const char* in : {"", "1.1.1", "1.1.1.1.1", "01.1.1.1", "1.1.1.256", "1.1.1.1 ", " 1.1.1.1", "fe80::1%eth0",
                         "[::1]", "1.1.1.1:53", "::1::2", "12345::", "dns.google", "-1.1.1.1", "0x7f.0.0.1"}) {
    EXPECT_FALSE(parseIP(in).has_value()) << in;
  }
}

}  // namespace
}  // namespace brelt::diag
