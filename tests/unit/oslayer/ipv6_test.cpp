// The decisions the IPv6 exposure makes on the adapter list, the same in
// both builds: which addresses are global, which adapter is the tunnel's,
// and the reading written from them.
#include "oslayer/ipv6.h"

#include <gtest/gtest.h>

#include "diag/ipv6.h"
#include "support/support.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace brelt::oslayer::internal {
namespace {

std::array<uint8_t, 16> v6(const char* text) {
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

TEST(IPv6ExposureTest, GlobalUnicastIsTheGlobalRangeLessWhatTravelsInsideIPv4) {
  struct Case {
    const char* addr;
    bool global;
  };
  const Case cases[] = {
      {"2001:db8:1::5", true},   {"2a01:4f8::2", true},      {"3fff:ffff::1", true},
      {"2001:1::1", true},       {"2003::1", true},          {"fe80::1", false},
      {"febf::1", false},        {"fc00::1", false},         {"fd12:3456::1", false},
      {"::1", false},            {"::", false},              {"ff02::1", false},
      {"::ffff:192.0.2.1", false}, {"2001:0:4136:e378::1", false}, {"2002:c000:201::1", false},
      {"4000::1", false},        {"1fff::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isGlobalUnicast(v6(c.addr)), c.global) << c.addr;
}

TEST(IPv6ExposureTest, TheTunnelIsHappsOrWintunsAdapter) {
  struct Case {
    const char* name;
    const char* description;
    bool tunnel;
  };
  const Case cases[] = {
      {"Happ", "", true},
      {"happ-tun", "Some driver", true},
      {"Подключение 3", "Wintun Userspace Tunnel", true},
      {"Ethernet 2", "Intel(R) Ethernet Connection I219-V", false},
      {"wg0", "WireGuard Tunnel", false},
      {"Wi-Fi", "Realtek Wireless LAN", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTunnelAdapter(Adapter{c.name, c.description, true, {}}), c.tunnel) << c.name;
}

TEST(IPv6ExposureTest, ReadingKeepsOneLinePerAddressAndIsBounded) {
  Adapter odd{"Сеть\n2\t\x01 \xff", "", true, {{v6("2001:db8::1"), 0}, {v6("2001:db8::2"), 200}}};
  Adapter unnamed{"", "", true, {{v6("2001:db8::3"), 64}}};
  Adapter described{"", "Intel", true, {{v6("2001:db8::4"), 64}}};
  EXPECT_EQ(FormatIPv6Exposure({odd, unnamed, described}, "нет"),
            "IPV6-ПРОБА v1 блокировка=нет\n"
            "адрес 2001:db8::1/1 туннель=нет интерфейс Сеть 2\n"
            "адрес 2001:db8::2/128 туннель=нет интерфейс Сеть 2\n"
            "адрес 2001:db8::3/64 туннель=нет интерфейс без имени\n"
            "адрес 2001:db8::4/64 туннель=нет интерфейс Intel\n");

  Adapter many{std::string(300, 'x'), "", true, {}};
  for (int i = 0; i < 100; ++i) many.addrs.push_back({v6(("2001:db8::" + std::to_string(i + 1)).c_str()), 64});
  Result<diag::IPv6Exposure> parsed = diag::ParseIPv6Exposure(FormatIPv6Exposure({many}, "да"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->Addresses.size(), 64u);
  EXPECT_EQ(parsed->Addresses.front().Interface, std::string(128, 'x'));
}

TEST(IPv6ExposureTest, ExposedOutsideTunnelOnlyByAdaptersThatAreUp) {
  Adapter ethernet{"Ethernet", "Intel", true, {{v6("fe80::1"), 64}, {v6("2001:db8::1"), 64}}};
  Adapter linkLocal{"Ethernet", "Intel", true, {{v6("fe80::1"), 64}}};
  Adapter tunnel{"Happ", "Wintun", true, {{v6("2001:db8::9"), 64}}};
  Adapter down = ethernet;
  down.up = false;
  EXPECT_TRUE(exposedOutsideTunnel({tunnel, ethernet}));
  EXPECT_FALSE(exposedOutsideTunnel({tunnel, down, linkLocal}));
  EXPECT_FALSE(exposedOutsideTunnel({}));
}

}  // namespace
}  // namespace brelt::oslayer::internal
