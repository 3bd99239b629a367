/*
 * Builds on InFile to read files in pieces or up to a cap, and supplies random digits for new file
 * names.
 */
#include "update/swap_files.h"

#include <array>
#include <cstring>
#include <ctime>
#include <vector>

#include "crypto/random.h"

namespace brelt::update {

std::string RandomDecimal() {
  std::array<uint8_t, 8> raw{};
  uint64_t n = 0;
  if (crypto::RandomBytes(raw).has_value()) {
    std::memcpy(&n, raw.data(), sizeof n);
  } else {
    // The name only has to be free, not secret: creation is exclusive.
    n = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&n)) ^ static_cast<uint64_t>(std::time(nullptr));
  }
  return std::to_string(n % 10000000000ULL);
}

Status ReadChunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink) {
  BRELT_ASSIGN_OR_RETURN(InFile in, InFile::Open(path));
  std::vector<char> buf(kChunkSize);
  for (;;) {
    BRELT_ASSIGN_OR_RETURN(size_t n, in.Read(buf));
    if (n == 0) return Ok();
    // The view points into buf, which the next read overwrites, so the sink must use or copy it at
    // once.
    sink(std::string_view(buf.data(), n));
  }
}

Result<std::string> ReadUpTo(const std::filesystem::path& path, size_t limit) {
  BRELT_ASSIGN_OR_RETURN(InFile in, InFile::Open(path));
  // The extra byte shows overflow: with a limit of 4, a 10-byte file yields 5 bytes and a 4-byte
  // file 4.
  std::string out(limit + 1, '\0');
  size_t have = 0;
  while (have < out.size()) {
    BRELT_ASSIGN_OR_RETURN(size_t n, in.Read(std::span<char>(out).subspan(have)));
    if (n == 0) break;
    have += n;
  }
  out.resize(have);
  return out;
}

}  // namespace brelt::update
