// The DNS probe's count over captures made here: which packets are queries,
// how copies of one packet count, and what is not a capture.
#include "oslayer/pcapng.h"

#include <gtest/gtest.h>

#include "diag/dns.h"
#include "support/capture.h"
#include "support/support.h"

namespace brelt::oslayer::internal {
namespace {

using ::brelt::testing::EthernetFrame;
using ::brelt::testing::IPv4Packet;
using ::brelt::testing::IPv6Packet;
using ::brelt::testing::Pcapng;

constexpr std::array<uint8_t, 4> kCloudflare = {1, 1, 1, 1};
constexpr std::array<uint8_t, 4> kGoogle = {8, 8, 8, 8};
constexpr std::array<uint8_t, 4> kISP = {192, 0, 2, 53};
constexpr std::array<uint8_t, 16> kCloudflare6 = {0x26, 0x06, 0x47, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11};
constexpr std::array<uint8_t, 16> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8, 8};

TEST(CountDNSQueriesTest, CountsQueriesPerResolver) {
  struct Case {
    const char* name;
    std::string capture;
    std::string report;
  };
  // Shared by two cases, so that the second can wrap the very same packet in a plain and in a
  // tagged frame.
  std::string udp1 = IPv4Packet(kCloudflare, 17, 53, 1);
  const Case kCases[] = {
      {"Ethernet: UDP and TCP, IPv4 and IPv6, one VLAN-tagged",
       Pcapng(1, {EthernetFrame(udp1), EthernetFrame(IPv4Packet(kCloudflare, 17, 53, 2)),
                  EthernetFrame(IPv4Packet(kGoogle, 6, 53, 3), true), EthernetFrame(IPv6Packet(kCloudflare6, 53))}),
       "DNS-ПРОБА v1 пакетов=4\nрезолвер 1.1.1.1 пакетов 2\nрезолвер 2606:4700::1111 пакетов 1\n"
       "резолвер 8.8.8.8 пакетов 1\n"},
      {"one packet seen twice counts once",
       Pcapng(1, {EthernetFrame(udp1), EthernetFrame(udp1, true)}),
       "DNS-ПРОБА v1 пакетов=1\nрезолвер 1.1.1.1 пакетов 1\n"},
      {"not queries: another port, a reply from port 53",
       Pcapng(1, {EthernetFrame(IPv4Packet(kISP, 17, 443, 4)), EthernetFrame(IPv6Packet(kCloudflare6, 50000, 53))}),
       "DNS-ПРОБА v1 пакетов=0\n"},
      {"bare IP, big-endian section, an IPv4-mapped resolver",
       Pcapng(101, {IPv4Packet(kISP, 17, 53, 5), IPv6Packet(kMapped, 53)}, true),
       "DNS-ПРОБА v1 пакетов=2\nрезолвер 192.0.2.53 пакетов 1\nрезолвер 8.8.8.8 пакетов 1\n"},
      {"no packets", Pcapng(1, {}), "DNS-ПРОБА v1 пакетов=0\n"},
  };
  for (const Case& c : kCases) {
    auto count = CountDNSQueries(c.capture);
    // The check must be fatal, since the count is dereferenced next; it also ends the test, so
    // later cases do not run.
    ASSERT_TRUE(count.has_value()) << c.name << ": " << count.error().message();
    std::string report = FormatDNSProbe(*count);
    EXPECT_EQ(report, c.report) << c.name;
    // The report is the form the diagnostics read, and says the same.
    auto parsed = diag::ParseDNSProbe(report);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(parsed->Total, count->total) << c.name;
  }
}

TEST(CountDNSQueriesTest, RefusesWhatIsNotACapture) {
  std::string whole = Pcapng(1, {EthernetFrame(IPv4Packet(kCloudflare, 17, 53, 1))});
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The second case gives the length 8 because the literal holds zero bytes, at the first of which
  // a plain C string would end. Cutting 6 bytes cannot leave a whole capture, since pcapng blocks
  // end on 4-byte boundaries.
  const Case kCases[] = {
      {"empty", "", "проба DNS: захват не в формате pcapng"},
      {"another format", std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8) + std::string(24, '\0'),
       "проба DNS: захват не в формате pcapng"},
      {"cut inside a block", whole.substr(0, whole.size() - 6), "проба DNS: запись захвата обрезана"},
  };
  for (const Case& c : kCases) {
    EXPECT_THAT(CountDNSQueries(c.bytes), ::brelt::testing::FailsWithMessage(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace brelt::oslayer::internal
