// The diagnostics routes: one report of verdicts on whether the protection
// does its job, and the intake of the WebRTC report that the window's browser
// sends. Whatever cannot be learned becomes an unchecked verdict whose gate
// names the reason, so the report itself never fails.
//
// The report is judged from the service's kept readings (service/readings.h)
// at once, and says how old the oldest of them is ("observed_at",
// "age_seconds"); "?fresh=1" asks for readings younger than 30 seconds,
// waited for, as "Проверить сейчас" does.
//
// THREAD-SAFETY: handlers run concurrently; the stored WebRTC report has its
// own mutex and is copied out before it is judged; the readings lock.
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
#include "service/readings.h"
#include "service/route.h"

namespace brelt::service {

class Diagnostics {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` ages the stored WebRTC report. `readings` must outlive the part.
  Diagnostics(Readings& readings, Clock clock) : readings_(readings), clock_(std::move(clock)) {}

  // GET diag and POST diag/webrtc, behind the token.
  void registerDiag(RouteTable& t);

  // "?selftest=1" adds the self-test verdict (unchecked while another runs);
  // "?fresh=1" waits for readings younger than 30 seconds.
  http::Response handleDiag(const http::Request& req);
  // Reads at most diag::kMaxReportBytes; a longer or malformed report gets
  // 400 and the stored one stays.
  http::Response handleDiagWebRTC(const http::Request& req);

 private:
  // The window's last WebRTC report and when it arrived.
  struct WebRTCState {
    std::mutex mu;
    diag::WebRTCReport report;
    std::optional<std::chrono::steady_clock::time_point> received;  // none until the first report
  };

  std::string serverIP(const Context& ctx) const;
  diag::Verdict webrtcVerdict(std::string_view serverAddr);

  Readings& readings_;
  Clock clock_;
  WebRTCState webrtc_;
};

}  // namespace brelt::service
