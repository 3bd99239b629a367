#include "update/swap_files.h"

#include <vector>


namespace brelt::update {

Status ReadChunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink) {
  BRELT_ASSIGN_OR_RETURN(InFile in, InFile::Open(path));
  std::vector<char> buf(kChunkSize);
  for (;;) {
    BRELT_ASSIGN_OR_RETURN(size_t n, in.Read(buf));
    if (n == 0) return Ok();
    sink(std::string_view(buf.data(), n));
  }
}

Result<std::string> ReadUpTo(const std::filesystem::path& path, size_t limit) {
  BRELT_ASSIGN_OR_RETURN(InFile in, InFile::Open(path));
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
