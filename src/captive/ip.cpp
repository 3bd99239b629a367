/*
 * Reads, classifies and prints IP addresses and prefixes. Addresses of both families share one
 * 16-byte array: IPv4 fills the first four bytes and leaves the rest zero, so a flag, not the
 * bytes, tells the families apart. The classifications first unmap the address and then compare
 * its leading bits with the network constants. A prefix becomes valid only through Prefix::From,
 * which Prefix::Parse also ends in.
 */
#include "captive/ip.h"

#include <algorithm>
#include <charconv>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

#include "parse/address.h"

namespace brelt::captive {
namespace {

using Bytes = std::array<uint8_t, 16>;

// Only the leading bytes are written out and the rest are zero; the prefix length comes from the
// call to within.
constexpr Bytes kPrivate10{10};
constexpr Bytes kPrivate172{172, 16};
constexpr Bytes kPrivate192{192, 168};
constexpr Bytes kUniqueLocal{0xfc};
constexpr Bytes kLinkLocal4{169, 254};
constexpr Bytes kLinkLocal6{0xfe, 0x80};
constexpr Bytes kCarrierGradeNAT{100, 64};
constexpr Bytes kLoopback4{127};
constexpr Bytes kThisNetwork4{0};
constexpr Bytes kReserved4{240};
constexpr Bytes kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace

std::optional<Addr> Addr::Parse(std::string_view text) {
  Addr a;
  size_t pct = text.find('%');
  if (pct != std::string_view::npos) {
    a.zone_ = std::string(text.substr(pct + 1));
    if (a.zone_.empty()) return std::nullopt;
    text = text.substr(0, pct);
  } else if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    auto b = v4->to_bytes();
    std::copy(b.begin(), b.end(), a.b_.begin());
    a.v4_ = true;
    return a;
  }
  // A zone belongs to IPv6 only.
  auto v6 = boost::urls::parse_ipv6_address(text);
  if (!v6) return std::nullopt;
  a.b_ = v6->to_bytes();
  return a;
}

bool Addr::Is4In6() const {
  if (v4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr a;
  // The twelve bytes behind the copy stay zero, so the result equals the same IPv4 address when
  // parsed directly.
  std::copy(b_.begin() + 12, b_.end(), a.b_.begin());
  a.v4_ = true;
  return a;
}

Addr Addr::WithoutZone() const {
  Addr a = *this;
  a.zone_.clear();
  return a;
}

bool Addr::within(const Bytes& net, int bits) const {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((b_[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// The classifications look through IPv4-mapped form: ::ffff:10.0.0.1 is as
// private as 10.0.0.1.
bool Addr::IsUnspecified() const {
  Addr a = Unmap();
  return std::all_of(a.b_.begin(), a.b_.begin() + a.BitLen() / 8, [](uint8_t x) { return x == 0; });
}

bool Addr::IsMulticast() const {
  Addr a = Unmap();
  return a.v4_ ? (a.b_[0] & 0xf0) == 0xe0 : a.b_[0] == 0xff;
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  return a.v4_ ? a.within(kLoopback4, 8) : a.within(kLoopback6, 128);
}

bool Addr::IsUnicast() const {
  Addr a = Unmap();
  if (a.IsUnspecified() || a.IsLoopback() || a.IsMulticast()) return false;
  return !a.v4_ || !(a.within(kThisNetwork4, 8) || a.within(kReserved4, 4));
}

bool Addr::IsPrivate() const {
  Addr a = Unmap();
  if (a.v4_) return a.within(kPrivate10, 8) || a.within(kPrivate172, 12) || a.within(kPrivate192, 16);
  return a.within(kUniqueLocal, 7);
}

bool Addr::IsLinkLocalUnicast() const {
  Addr a = Unmap();
  return a.v4_ ? a.within(kLinkLocal4, 16) : a.within(kLinkLocal6, 10);
}

bool Addr::IsCarrierGradeNAT() const {
  Addr a = Unmap();
  return a.v4_ && a.within(kCarrierGradeNAT, 10);
}

std::string Addr::String() const {
  std::string out;
  if (v4_) {
    out = fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  } else if (Is4In6()) {
    // Unmap drops the zone, so the recursive call prints bare IPv4 and the zone is added once,
    // below.
    out = "::ffff:" + Unmap().String();
  } else {
    out = parse::IPv6Groups(b_);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

Prefix Prefix::From(const Addr& a, int bits) {
  Prefix p;
  if (a.Zone().empty() && bits >= 0 && bits <= a.BitLen()) {
    p.addr_ = a;
    p.bits_ = bits;
  } else {
    p.text_ = fmt::format("{}/{}", a.String(), bits);
  }
  return p;
}

Prefix Prefix::Parse(std::string_view text) {
  Prefix bad;
  bad.text_ = std::string(text);
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad;
  std::optional<Addr> a = Addr::Parse(text.substr(0, slash));
  std::string_view digits = text.substr(slash + 1);
  // Three digits at most keep the number far from overflowing; "0" passes, while "08" is refused
  // below.
  bool decimal = !digits.empty() && digits.size() <= 3 && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!a || !a->Zone().empty() || !decimal || (digits.size() > 1 && digits[0] == '0')) return bad;
  int bits = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // Checked before From so that a bad prefix keeps its text exactly as given; From would print the
  // address in canonical form.
  if (bits > a->BitLen()) return bad;
  return From(*a, bits);
}

std::string Prefix::String() const {
  if (!addr_) return text_;
  return fmt::format("{}/{}", addr_->String(), bits_);
}

}  // namespace brelt::captive
