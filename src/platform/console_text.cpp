#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win/wide.h"
#endif

namespace brelt::platform {
namespace {

// A byte that starts no valid sequence decodes as U+FFFD of length one; the
// character U+FFFD itself takes three bytes.
bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto [rune, len] = strings::DecodeRune(s);
    if (rune == strings::kRuneError && len == 1) return false;
    s.remove_prefix(len);
  }
  return true;
}

}  // namespace

// Text in a single-byte console code page is almost never valid UTF-8: in
// cp866 the small letters а–п are UTF-8 continuation bytes and р–я lead
// bytes, so Russian words break the sequence rules within a few letters.
std::string DecodeConsoleText(std::string_view bytes, unsigned codePage) {
  if (validUtf8(bytes)) return std::string(bytes);
#ifdef _WIN32
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return std::string(bytes);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return internal::Narrow(wide);
#else
  (void)codePage;
  return std::string(bytes);
#endif
}

}  // namespace brelt::platform
