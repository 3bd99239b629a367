// Any bytes through the tar reader: no crash, no sanitizer report, bounds
// kept, and no unsafe name ever handed out. Input that is not gzip is
// compressed first, so the fuzzer reaches the tar parser instead of stopping
// at the gzip magic; gzip input is read as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/gzip.h"
#include "archive/tar.h"

namespace {

bool unsafe(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::string padded = "/" + std::string(name) + "/";
  for (char& c : padded) {
    if (c == '\\') c = '/';
  }
  return padded.find("/../") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string input;
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    input.assign(bytes);
  } else {
    auto gz = brelt::archive::GzipWriter::New();
    if (!gz.has_value() || !gz->Write(bytes).has_value() || !gz->Close().has_value()) std::abort();
    input = gz->take();
  }
  brelt::archive::Limits limits{.MaxEntries = 64, .MaxTotalBytes = 1 << 20, .MaxNameLength = 512};
  auto files = brelt::archive::ReadTarGz(input, limits);
  if (!files.has_value()) return 0;
  if (files->size() > limits.MaxEntries) std::abort();
  uint64_t total = 0;
  for (const auto& f : *files) {
    if (unsafe(f.Name) || f.Name.size() > limits.MaxNameLength || f.Mode > 07777) std::abort();
    total += f.Body.size();
  }
  if (total > limits.MaxTotalBytes) std::abort();
  return 0;
}
