// The base list ru.txt: the Russian networks that always leave directly.
// Plain text, one network or address per line, "#" starting a comment; the
// list keeps file order, and its SHA-256 identifies the version the phones
// got.
//
// THREAD-SAFETY: pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exceptions/network.h"

namespace brelt::exceptions {

struct BaseList {
  std::vector<Network> networks;  // file order, masked
  int64_t count = 0;              // networks read (not lines of the file)
  std::string sha256;             // of the file's bytes, 64 lower-case hex digits
};

// Longest line accepted; a longer one fails the whole list.
inline constexpr size_t kMaxBaseLine = 1 << 20;

Result<BaseList> ParseBase(std::string_view bytes);

}  // namespace brelt::exceptions
