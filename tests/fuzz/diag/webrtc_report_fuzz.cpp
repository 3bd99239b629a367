// Any bytes as the body of the window's WebRTC report: the decoder never
// crashes, and what it accepts keeps its own bounds (no more candidates than
// kMaxCandidates, from a body no longer than kMaxReportBytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diag/webrtc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = brelt::diag::DecodeWebRTCReport(body);
  if (!r.has_value()) return 0;
  if (size > brelt::diag::kMaxReportBytes || r->Candidates.size() > brelt::diag::kMaxCandidates) std::abort();
  return 0;
}
