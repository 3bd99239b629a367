// Any bytes as ICE candidate lines: parseCandidate, isLocalAddr and the
// WebRTC verdict never crash; an accepted candidate has a lower-case address
// and a type, and a verdict is never "ok" without STUN.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "diag/webrtc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  for (const std::string& line : lines) {
    brelt::Result<brelt::diag::Candidate> c = brelt::diag::parseCandidate(line);
    if (!c.has_value()) {
      if (!c.error().is(brelt::diag::ErrNotCandidate) && !c.error().is(brelt::diag::ErrIncompleteCandidate)) {
        std::abort();
      }
      continue;
    }
    if (c->Addr.empty() || c->Type.empty()) std::abort();
    for (char ch : c->Addr) {
      if (ch >= 'A' && ch <= 'Z') std::abort();
    }
    brelt::diag::isLocalAddr(c->Addr);
  }
  brelt::diag::isLocalAddr(text);
  std::string_view server = lines.empty() ? std::string_view() : std::string_view(lines.front());
  brelt::diag::Verdict withStun = brelt::diag::WebRTC(lines, true, server);
  brelt::diag::Verdict without = brelt::diag::WebRTC(lines, false, server);
  if (without.Level == brelt::diag::Level::Ok) std::abort();
  if (withStun.Level == brelt::diag::Level::Bad && without.Level != brelt::diag::Level::Bad) std::abort();
  return 0;
}
