/*
 * Checks how a gateway and a list of portal addresses become single-host prefixes, and how
 * anything wider is refused. BuildGap starts from raw text and puts the gateway first;
 * EnsureNarrow looks at finished prefixes, so the ceiling of nine hosts and the unicast rule are
 * pinned for both. The local helpers turn text into addresses and prefixes back into text, which
 * makes the expectations compare canonical spellings. Refusals are matched by message, because the
 * message is what tells one broken rule from another.
 */
#include "captive/gap.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace brelt::captive {
namespace {

using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;

const std::string kBadGateway = "щель: шлюз не годится (пуст, не IP, unspecified или публичный адрес)";
const std::string kNoPortal = "щель: нет ни одного адреса портала — сузить точно нельзя";
const std::string kTooMany = "щель: слишком много адресов портала — подозрение на широкий доступ";
// Tail shared by the EnsureNarrow refusals, which put the offending prefix in front of it.
// kBadPortal repeats the same words inside its parentheses, so the two have to change together.
const std::string kNotUnicast = "не unicast (unspecified, loopback, broadcast или multicast)";
const std::string kBadPortal =
    "щель: адрес портала не годится (не IP или не unicast (unspecified, loopback, broadcast или multicast))";

std::vector<std::string> texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const Prefix& p : ps) out.push_back(p.String());
  return out;
}

// A function that returns a value cannot use ASSERT, so a bad literal is recorded as a failure and
// the test goes on with a documentation address instead of dereferencing an empty optional.
Addr addr(std::string_view text) {
  std::optional<Addr> a = Addr::Parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(*Addr::Parse("192.0.2.1"));
}

TEST(BuildGapTest, GatewayFirstThenPortalInOrderEachAHost) {
  std::vector<std::string> portal{"203.0.113.7", "2001:DB8::7", "::ffff:198.51.100.9", "fe80::9%wlan0", "203.0.113.7"};
  Result<Gap> g = BuildGap("192.168.1.1", portal);
  ASSERT_THAT(g, IsOk());
  EXPECT_EQ(texts(g->Allowed), (std::vector<std::string>{"192.168.1.1/32", "203.0.113.7/32", "2001:db8::7/128",
                                                          "198.51.100.9/32", "fe80::9/128", "203.0.113.7/32"}));
  EXPECT_EQ(g->Reason, "вход в Wi-Fi: шлюз + портал");
}

TEST(BuildGapTest, GatewayKinds) {
  struct Case {
    std::string gateway;
    std::optional<std::string> prefix;  // nullopt: refused
  } cases[] = {
      {"10.20.30.1", "10.20.30.1/32"},
      {"172.31.255.254", "172.31.255.254/32"},
      {"192.168.0.1", "192.168.0.1/32"},
      {"100.64.0.1", "100.64.0.1/32"},
      {"100.127.255.254", "100.127.255.254/32"},
      {"169.254.1.1", "169.254.1.1/32"},
      {"fd00::1", "fd00::1/128"},
      {"fe80::1%wlan0", "fe80::1/128"},
      {"::ffff:192.168.1.1", "192.168.1.1/32"},
      {"", std::nullopt},
      {"router", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"8.8.8.8", std::nullopt},
      {"172.32.0.1", std::nullopt},
      {"100.128.0.1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"::ffff:8.8.8.8", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"ff02::1", std::nullopt},
  };
  // The portal is valid in every row, so a refusal can only be about the gateway.
  std::vector<std::string> portal{"203.0.113.7"};
  for (const Case& c : cases) {
    Result<Gap> g = BuildGap(c.gateway, portal);
    if (!c.prefix) {
      EXPECT_THAT(g, FailsWithMessage(kBadGateway)) << c.gateway;
      continue;
    }
    ASSERT_THAT(g, IsOk()) << c.gateway;
    EXPECT_EQ(g->Allowed.front().String(), *c.prefix) << c.gateway;
  }
}

// Eight portal addresses plus the gateway make nine prefixes, the same ceiling EnsureNarrow has. A
// ninth portal address fails the call; the list is not cut to fit.
TEST(BuildGapTest, PortalAddressCount) {
  EXPECT_THAT(BuildGap("10.0.0.1", {}), FailsWithMessage(kNoPortal));
  std::vector<std::string> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back("203.0.113." + std::to_string(i));
  Result<Gap> g = BuildGap("10.0.0.1", eight);
  ASSERT_THAT(g, IsOk());
  EXPECT_EQ(g->Allowed.size(), 9u);
  eight.push_back("203.0.113.9");
  EXPECT_THAT(BuildGap("10.0.0.1", eight), FailsWithMessage(kTooMany));
}

// Only unicast addresses: loopback, broadcast and multicast ones once got
// into the gap, opening this machine's own services or a whole segment.
TEST(BuildGapTest, PortalAddressKinds) {
  for (std::string bad : {"0.0.0.0", "::", "224.0.0.1", "239.255.255.250", "ff02::fb", "ff02::1:2", "ff05::2",
                          "::ffff:224.0.0.1", "::ffff:0.0.0.0", "127.0.0.1", "127.255.0.9", "::1",
                          "::ffff:127.0.0.1", "255.255.255.255", "240.0.0.1", "0.1.2.3", "portal.example", ""}) {
    // The good address in front shows that one bad entry fails the whole call instead of being
    // dropped.
    EXPECT_THAT(BuildGap("10.0.0.1", std::vector<std::string>{"203.0.113.7", bad}), FailsWithMessage(kBadPortal))
        << bad;
  }
  // A portal need not be local: public, private and link-local hosts are hosts.
  auto gap = BuildGap("10.0.0.1", std::vector<std::string>{"8.8.8.8", "10.0.0.2", "169.254.1.1", "fe80::2%wlan0",
                                                           "2001:db8::7", "223.255.255.254"});
  ASSERT_THAT(gap, IsOk());
  EXPECT_EQ(gap->Allowed.size(), 7u);
}

// The length follows the address family, 32 or 128. The zone has to go first, because Prefix::From
// gives an invalid prefix for a zoned address.
TEST(HostPrefixTest, FullLengthWithoutZone) {
  EXPECT_EQ(hostPrefix(addr("203.0.113.7")).String(), "203.0.113.7/32");
  EXPECT_EQ(hostPrefix(addr("fe80::1%eth0")).String(), "fe80::1/128");
  // Without Unmap the mapped form stays IPv6; BuildGap unmaps first.
  EXPECT_EQ(hostPrefix(addr("::ffff:10.0.0.1")).String(), "::ffff:10.0.0.1/128");
}

TEST(IsLocalGatewayTest, Ranges) {
  for (std::string_view yes : {"10.0.0.1", "172.16.0.1", "192.168.255.255", "169.254.0.1", "100.64.0.0", "fc00::1",
                               "fdff::1", "fe80::1", "febf::1", "::ffff:10.1.1.1"}) {
    EXPECT_TRUE(isLocalGateway(addr(yes))) << yes;
  }
  for (std::string_view no : {"127.0.0.1", "::1", "1.1.1.1", "172.15.255.255", "100.63.255.255", "169.255.0.1",
                              "fec0::1", "2001:db8::1", "ff02::1"}) {
    EXPECT_FALSE(isLocalGateway(addr(no))) << no;
  }
}

TEST(EnsureNarrowTest, AcceptsHostsUpToNine) {
  std::vector<Prefix> ps;
  for (int i = 1; i <= 9; ++i) ps.push_back(hostPrefix(addr("10.0.0." + std::to_string(i))));
  EXPECT_THAT(EnsureNarrow(ps), IsOk());
  ps.push_back(hostPrefix(addr("10.0.0.10")));
  EXPECT_THAT(EnsureNarrow(ps), FailsWithMessage(kTooMany));
  EXPECT_THAT(EnsureNarrow({}), FailsWithMessage("щель: пустой набор"));
}

TEST(EnsureNarrowTest, FirstFailingPrefixDecides) {
  struct Case {
    std::string prefix;
    std::string message;
  } cases[] = {
      {"10.0.0.0/24", "щель: префикс 10.0.0.0/24 не хост — выпускает диапазон"},
      {"0.0.0.0/0", "щель: префикс 0.0.0.0/0 не хост — выпускает диапазон"},
      {"2001:db8::/64", "щель: префикс 2001:db8::/64 не хост — выпускает диапазон"},
      {"::ffff:10.0.0.1/128", "щель: префикс ::ffff:10.0.0.1/128 не хост — выпускает диапазон"},
      // Written with an IPv6 length of 32, this names ::/32, not one host.
      {"::ffff:10.0.0.1/32", "щель: префикс ::ffff:10.0.0.1/32 не хост — выпускает диапазон"},
      {"0.0.0.0/32", "щель: префикс 0.0.0.0/32 — " + kNotUnicast},
      {"::/128", "щель: префикс ::/128 — " + kNotUnicast},
      {"224.0.0.1/32", "щель: префикс 224.0.0.1/32 — " + kNotUnicast},
      {"ff02::1/128", "щель: префикс ff02::1/128 — " + kNotUnicast},
      {"127.0.0.1/32", "щель: префикс 127.0.0.1/32 — " + kNotUnicast},
      {"::1/128", "щель: префикс ::1/128 — " + kNotUnicast},
      {"255.255.255.255/32", "щель: префикс 255.255.255.255/32 — " + kNotUnicast},
      {"10.0.0.1/33", "щель: негодный префикс 10.0.0.1/33"},
      {"10.0.0.1", "щель: негодный префикс 10.0.0.1"},
      {"fe80::1%eth0/128", "щель: негодный префикс fe80::1%eth0/128"},
      {"10.0.0.1/032", "щель: негодный префикс 10.0.0.1/032"},
      {"10.0.0.1/-1", "щель: негодный префикс 10.0.0.1/-1"},
  };
  for (const Case& c : cases) {
    std::vector<Prefix> ps{Prefix::Parse("192.168.1.1/32"), Prefix::Parse(c.prefix), Prefix::Parse("10.9.9.0/24")};
    EXPECT_THAT(EnsureNarrow(ps), FailsWithMessage(c.message)) << c.prefix;
  }
  EXPECT_THAT(EnsureNarrow(std::vector<Prefix>{Prefix()}), FailsWithMessage("щель: негодный префикс "));
}

TEST(PrefixTest, ParseAndPrint) {
  // Two runs of two zero groups are equally long, so only the first is shortened to "::" and the
  // second stays as 0:0.
  Prefix p = Prefix::Parse("2001:0DB8:0:0:1:0:0:1/128");
  ASSERT_TRUE(p.IsValid());
  EXPECT_EQ(p.Bits(), 128);
  EXPECT_EQ(p.String(), "2001:db8::1:0:0:1/128");
  EXPECT_FALSE(Prefix::From(addr("10.0.0.1"), 33).IsValid());
  EXPECT_FALSE(Prefix::From(addr("fe80::1%eth0"), 128).IsValid());
  // Length 0 is a valid prefix; refusing wide ones is left to EnsureNarrow.
  EXPECT_TRUE(Prefix::From(addr("10.0.0.1"), 0).IsValid());
}

}  // namespace
}  // namespace brelt::captive
