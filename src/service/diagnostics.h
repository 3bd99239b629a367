// The diagnostics routes: one report of verdicts on whether the protection
// does its job, and the intake of the WebRTC report that the window's browser
// sends. Whatever cannot be learned becomes an unchecked verdict whose gate
// names the reason, so the report itself never fails.
//
// THREAD-SAFETY: handlers run concurrently; the stored WebRTC report has its
// own mutex and is copied out before it is judged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "diag/verdict.h"
#include "diag/webrtc.h"
#include "http/request.h"
#include "http/response.h"
#include "oslayer/os.h"
#include "service/route.h"
#include "service/seam_parts.h"

namespace brelt::service {

class Diagnostics {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` ages the stored WebRTC report.
  Diagnostics(std::shared_ptr<oslayer::OS> seam, DialFunc dial, SelfTestGate& selfRun, Clock clock)
      : priv_(std::move(seam)), dial_(std::move(dial)), selfRun_(selfRun), clock_(std::move(clock)) {}

  // GET diag and POST diag/webrtc, behind the token.
  void registerDiag(RouteTable& t);

  // "?selftest=1" adds the self-test verdict (unchecked while another runs).
  http::Response handleDiag(const http::Request& req);
  // Reads at most diag::kMaxReportBytes; a longer or malformed report gets
  // 400 and the stored one stays.
  http::Response handleDiagWebRTC(const http::Request& req);

 private:
  struct LatencySamples {
    std::vector<int64_t> samplesMs;  // connect times of the attempts that answered
    int attempts = 0;
  };
  // The window's last WebRTC report and when it arrived.
  struct WebRTCState {
    std::mutex mu;
    diag::WebRTCReport report;
    std::optional<std::chrono::steady_clock::time_point> received;  // none until the first report
  };

  std::string serverIP(const Context& ctx) const;
  diag::Verdict webrtcVerdict(std::string_view serverAddr);
  LatencySamples measureLatency(const Context& ctx, std::string_view host, int64_t port) const;
  diag::Verdict selfTestVerdict(const Context& ctx);

  std::shared_ptr<oslayer::OS> priv_;
  DialFunc dial_;
  SelfTestGate& selfRun_;
  Clock clock_;
  WebRTCState webrtc_;
};

}  // namespace brelt::service
