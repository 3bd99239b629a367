// The host build's TCP table: Linux's /proc/net/tcp and /proc/net/tcp6.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "oslayer/net.h"

namespace brelt::oslayer::internal {
namespace {

constexpr std::string_view kEstablished = "01";

// The kernel prints each 32-bit word of an address as a number in the
// machine's own byte order ("0100007F" is 127.0.0.1 on x86).
std::optional<std::array<uint8_t, 16>> procAddress(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> out{};
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t word = 0;
    for (char c : hex.substr(w * 8, 8)) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      word = word << 4 | static_cast<uint32_t>(d);
    }
    std::memcpy(out.data() + w * 4, &word, 4);
  }
  return out;
}

// A table's established connections to `want` (4 or 16 significant bytes)
// and port; a v4 address also matches its IPv4-mapped form in tcp6.
bool tableHas(const char* file, const std::array<uint8_t, 16>& want, size_t wantLen, int64_t port) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != kEstablished) continue;
    size_t colon = remote.find(':');
    if (colon == std::string::npos) continue;
    auto addr = procAddress(std::string_view(remote).substr(0, colon));
    if (!addr || std::stol(remote.substr(colon + 1), nullptr, 16) != port) continue;
    bool six = colon == 32;
    if (!six && wantLen == 4 && std::memcmp(addr->data(), want.data(), 4) == 0) return true;
    if (six && wantLen == 16 && *addr == want) return true;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (six && wantLen == 4 && std::memcmp(addr->data(), kMapped, 12) == 0 &&
        std::memcmp(addr->data() + 12, want.data(), 4) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<bool> establishedTo(std::string_view ip, int64_t port) {
  std::string text(ip);
  std::array<uint8_t, 16> want{};
  size_t len = 0;
  if (inet_pton(AF_INET, text.c_str(), want.data()) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), want.data()) == 1) {
    len = 16;
  } else {
    return Failf("таблица TCP: {} не IP-адрес", text);
  }
  return tableHas("/proc/net/tcp", want, len, port) || tableHas("/proc/net/tcp6", want, len, port);
}

}  // namespace brelt::oslayer::internal
