// The DNS probe's count (internal to oslayer, open to its tests): DNS
// queries in a packet capture in the pcapng form that pktmon writes, counted
// per resolver, and the count in the "DNS-ПРОБА v1" form the diagnostics read.
//
// A query is an IPv4 or IPv6 packet to UDP or TCP port 53; the resolver is
// its destination. Captures of Ethernet frames (with or without VLAN tags)
// and of bare IP packets are read; other link types are skipped. One packet
// seen at several points of the network stack is counted once: packets are
// told apart by their IP bytes (an IPv4 packet carries its own number, so two
// queries are never the same bytes; an IPv6 query sent again unchanged is the
// one thing counted once that was sent twice).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::oslayer::internal {

struct DNSCount {
  int64_t total = 0;
  // Canonical address text (an IPv4-mapped address as IPv4) → queries.
  std::map<std::string, int64_t> perResolver;
};

// Errors: not a pcapng file, or a block that runs past the end.
Result<DNSCount> CountDNSQueries(std::string_view pcapng);

// "DNS-ПРОБА v1 пакетов=N", then "резолвер ADDR пакетов N" per resolver in
// the order of their texts.
std::string FormatDNSProbe(const DNSCount& count);

}  // namespace brelt::oslayer::internal
