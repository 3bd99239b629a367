// The IPv6 exposure reading and its verdict: what the parser takes and
// refuses, and the three levels with what each names (a network prefix,
// never a whole address).
#include "diag/ipv6.h"

#include <gtest/gtest.h>

namespace brelt::diag {
namespace {

using Addrs = std::vector<IPv6Address>;

// Addresses are expected in line order, in canonical text and with the prefix length split off:
// 2001:DB8:0001:0:0:0:0:0005/128 becomes 2001:db8:1::5 and 128. The initializers follow the order
// interface name, tunnel flag, address, prefix length.
TEST(ParseIPv6Exposure, ReadsTheBlockAndEveryAddress) {
  struct Case {
    const char* name;
    std::string out;
    IPv6Block block;
    Addrs addrs;
  };
  // The interface name is the last field and runs to the end of the line, so blanks inside it
  // belong to the name while those around it are trimmed. That is how "Беспроводная сеть 2"
  // survives with its spaces but without the padding and the CR.
  const Case cases[] = {
      {"nothing global", "IPV6-ПРОБА v1 блокировка=неизвестно\n", IPv6Block::Unknown, {}},
      {"one outside, open",
       "IPV6-ПРОБА v1 блокировка=нет\nадрес 2001:db8:1::5/64 туннель=нет интерфейс Ethernet\n", IPv6Block::Open,
       {{"Ethernet", false, "2001:db8:1::5", 64}}},
      {"name with blanks and Cyrillic, canonical address, tunnel too",
       "IPV6-ПРОБА v1 блокировка=да\r\n"
       "адрес 2001:DB8:0001:0:0:0:0:0005/128 туннель=нет интерфейс  Беспроводная сеть 2 \r\n"
       "\n\tадрес 2a01:4f8::2/56\tтуннель=да интерфейс Happ\n",
       IPv6Block::Blocked,
       {{"Беспроводная сеть 2", false, "2001:db8:1::5", 128}, {"Happ", true, "2a01:4f8::2", 56}}},
  };
  for (const Case& c : cases) {
    Result<IPv6Exposure> got = ParseIPv6Exposure(c.out);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Block, c.block) << c.name;
    EXPECT_EQ(got->Addresses, c.addrs) << c.name;
  }
}

// Two kinds of refusal are kept apart. A line of the wrong shape, such as one without an interface
// name or with an unknown tunnel value, is quoted whole as unexpected; a line of the right shape
// with a bad address gets a message naming just that address and its prefix.
TEST(ParseIPv6Exposure, RefusesWhatIsNotTheReading) {
  struct Case {
    const char* name;
    std::string out;
    std::string err;
  };
  // A wrong version makes the header an unexpected line, whereas a wrong block value after the
  // right prefix has its own message. For the prefix length, 0 and 129 are refused while the test
  // above takes 128. An IPv4-mapped address is refused here, unlike in ParseDNSProbe, which folds
  // it to IPv4.
  const Case cases[] = {
      {"empty", "", "проба IPv6: нет шапки \"IPV6-ПРОБА v1 блокировка=да|нет|неизвестно\""},
      {"address before the header", "адрес 2001:db8::1/64 туннель=нет интерфейс A\nIPV6-ПРОБА v1 блокировка=нет",
       "проба IPv6: неожиданная строка \"адрес 2001:db8::1/64 туннель=нет интерфейс A\""},
      {"header twice", "IPV6-ПРОБА v1 блокировка=нет\nIPV6-ПРОБА v1 блокировка=да", "проба IPv6: шапка дважды"},
      {"block value", "IPV6-ПРОБА v1 блокировка=может", "проба IPv6: блокировка \"может\" не разобрана"},
      {"other version", "IPV6-ПРОБА v2 блокировка=нет",
       "проба IPv6: неожиданная строка \"IPV6-ПРОБА v2 блокировка=нет\""},
      {"no interface name", "IPV6-ПРОБА v1 блокировка=нет\nадрес 2001:db8::1/64 туннель=нет интерфейс",
       "проба IPv6: неожиданная строка \"адрес 2001:db8::1/64 туннель=нет интерфейс\""},
      {"tunnel value", "IPV6-ПРОБА v1 блокировка=нет\nадрес 2001:db8::1/64 туннель=может интерфейс A",
       "проба IPv6: неожиданная строка \"адрес 2001:db8::1/64 туннель=может интерфейс A\""},
      {"IPv4 address", "IPV6-ПРОБА v1 блокировка=нет\nадрес 192.0.2.1/24 туннель=нет интерфейс A",
       "проба IPv6: \"192.0.2.1/24\" не адрес IPv6 с длиной префикса"},
      {"IPv4-mapped address", "IPV6-ПРОБА v1 блокировка=нет\nадрес ::ffff:192.0.2.1/64 туннель=нет интерфейс A",
       "проба IPv6: \"::ffff:192.0.2.1/64\" не адрес IPv6 с длиной префикса"},
      {"no prefix length", "IPV6-ПРОБА v1 блокировка=нет\nадрес 2001:db8::1 туннель=нет интерфейс A",
       "проба IPv6: \"2001:db8::1\" не адрес IPv6 с длиной префикса"},
      {"prefix length 0", "IPV6-ПРОБА v1 блокировка=нет\nадрес 2001:db8::1/0 туннель=нет интерфейс A",
       "проба IPv6: \"2001:db8::1/0\" не адрес IPv6 с длиной префикса"},
      {"prefix length 129", "IPV6-ПРОБА v1 блокировка=нет\nадрес 2001:db8::1/129 туннель=нет интерфейс A",
       "проба IPv6: \"2001:db8::1/129\" не адрес IPv6 с длиной префикса"},
      {"zone", "IPV6-ПРОБА v1 блокировка=нет\nадрес 2001:db8::1%3/64 туннель=нет интерфейс A",
       "проба IPv6: \"2001:db8::1%3/64\" не адрес IPv6 с длиной префикса"},
  };
  for (const Case& c : cases) {
    Result<IPv6Exposure> got = ParseIPv6Exposure(c.out);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.err) << c.name;
  }
}

// The block state matters only once an address outside the tunnel exists: with no addresses even
// Unknown is Ok, and with only the tunnel's address even Open is Ok. With an outside address,
// Blocked gives Ok, Open gives Bad and Unknown gives Unchecked.
TEST(IPv6Leak, LevelsAndWhatTheyName) {
  const IPv6Address ethernet{"Ethernet", false, "2001:db8:1:0:aaaa:bbbb:cccc:dddd", 64};
  const IPv6Address wifi{"Wi-Fi", false, "2001:db8:2:3:4:5:6:7", 128};
  const IPv6Address wide{"LTE", false, "2a02:6b8:abcd:ef01::9", 48};
  const IPv6Address tunnel{"Happ", true, "2a01:4f8::2", 64};
  const IPv6Address ethernetAgain{"Ethernet", false, "2001:db8:1::2", 64};
  struct Case {
    const char* name;
    IPv6Exposure in;
    Level level;
    std::string detail;
    std::string gate;
  };
  const std::string unsure =
      "не удалось узнать, закрывает ли защита IPv6 — нажмите «Проверить сейчас» ещё раз через минуту";
  // Prefixes longer than 64 are cut to 64 and shorter ones are kept: the Wi-Fi /128 is named as
  // 2001:db8:2:3::/64, while the LTE /48 stays 2a02:6b8:abcd::/48 and loses its ef01 group. Both
  // Ethernet addresses fall into 2001:db8:1::/64, so with the tunnel left out, the five inputs of
  // the open case give three entries, sorted by interface name.
  const Case cases[] = {
      {"no global address, nothing known of the lock", {IPv6Block::Unknown, {}}, Level::Ok,
       "у компьютера нет внешних адресов IPv6 — мимо защиты IPv6 не уходит", ""},
      {"only the tunnel has one, lock open", {IPv6Block::Open, {tunnel}}, Level::Ok,
       "внешний адрес IPv6 есть только у туннеля защиты", ""},
      {"outside, blocked", {IPv6Block::Blocked, {ethernet, tunnel}}, Level::Ok,
       "защита закрывает IPv6 мимо туннеля; адреса IPv6 есть у: Ethernet (2001:db8:1::/64)", ""},
      {"outside, open: the /64 only, sorted, one line per network",
       {IPv6Block::Open, {wifi, tunnel, ethernet, ethernetAgain, wide}}, Level::Bad,
       "IPv6 идёт мимо защиты, сайты могут увидеть ваш настоящий адрес: Ethernet (2001:db8:1::/64), "
       "LTE (2a02:6b8:abcd::/48), Wi-Fi (2001:db8:2:3::/64)",
       ""},
      {"outside, unknown", {IPv6Block::Unknown, {ethernet}}, Level::Unchecked,
       "у компьютера есть адреса IPv6 мимо туннеля: Ethernet (2001:db8:1::/64)", unsure},
  };
  for (const Case& c : cases) {
    Verdict v = IPv6Leak(c.in);
    EXPECT_EQ(v.ID, "ipv6") << c.name;
    EXPECT_EQ(v.Title, "IPv6 не идёт мимо защиты") << c.name;
    EXPECT_EQ(v.Level, c.level) << c.name;
    EXPECT_EQ(v.Detail, c.detail) << c.name;
    // The gate tells the user how to get a real answer, so it is expected with Unchecked and stays
    // empty for the levels that are already decided.
    EXPECT_EQ(v.Gate, c.gate) << c.name;
  }
}

}  // namespace
}  // namespace brelt::diag
