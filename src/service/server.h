// The local control service: an HTTP server on 127.0.0.1 whose routes the
// window and local tools use, guarded by a bearer token that lives in a
// per-user file only the user can read.
//
// Every request passes two layers. The outer one sends the window's page and
// files (GET "/", "/app.css", "/app.js", "/launch") to handleWindow and the
// signed command (POST "/api/v1/command") to handleCommand; those have guards
// of their own. Everything else must carry "Authorization: Bearer <token>"
// (checked in constant time) before the router sees it, so an unknown path
// answers 401 without the token and 404 with it. Authorised requests are
// logged as "запрос"; refusals as a warning.
//
// Routes reply through writeJSON (compact JSON, one line break) and report
// seam failures through stateFail. Each feature keeps its handlers in a file
// of its own (server_state.cpp, server_diag.cpp, …) and registers them with
// one line in routes() (server.cpp).
//
// THREAD-SAFETY: New fills the object; afterwards handlers run concurrently
// and only read it, except the members that carry their own mutex (winMu_
// guards tickets_ and sessions_; selfRun_ admits one self-test at a time).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "diag/webrtc.h"
#include "heal/loop.h"
#include "heal/reconcile.h"
#include "http/dial.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "logs/event.h"
#include "logs/recorder.h"
#include "oslayer/os.h"
#include "schema/client.h"

namespace brelt::http {
class Server;
}
namespace brelt::command {
class Channel;
class ServerSwapper;
}  // namespace brelt::command
namespace brelt::exceptions {
class Manager;
}
namespace brelt::device {
class Manager;
}
namespace brelt::parse {
struct Subscription;
}

namespace brelt::service {

// Opens a TCP connection: (context, network, "host:port").
using DialFunc =
    std::function<Result<std::unique_ptr<http::Conn>>(const Context&, std::string_view, std::string_view)>;

// The state the watchdog keeps: the routing mode ("split", "full"), empty
// when routing is not watched.
struct Want {
  std::string Routing;
};

struct Config {
  int Port = 0;                                     // 0: the system picks a free port
  std::filesystem::path TokenPath;                  // empty: DefaultTokenPath()
  std::shared_ptr<oslayer::OS> Privileged;          // required
  DialFunc Dial;                                    // empty: TCP with a 3-second connect time-out
  std::optional<schema::Client> Client;             // none: no profile loaded
  std::string Routing;                              // empty: routing not enforced
  std::optional<log::Logger> Logger;                // none: standard error, Info and above
  logs::Recorder Recorder;                          // absent: recordEvent does nothing
  std::shared_ptr<const command::Channel> Command;  // null: New builds the default channel
  std::filesystem::path ReplayPath;                 // for the default channel
  std::shared_ptr<command::ServerSwapper> Swapper;  // for the default channel
  std::shared_ptr<exceptions::Manager> Exceptions;  // null: no exceptions store
  std::shared_ptr<device::Manager> Devices;         // null: no device manager
  // The window's clock for ticket and session expiry; empty: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> Clock;
};

// The per-user configuration folder joined with "vpn-brelt" and
// "service-token"; the platform's error when that folder is unknown.
Result<std::filesystem::path> DefaultTokenPath();

class Server {
 public:
  // Writes a fresh token file and binds the port; nothing is served yet.
  static Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "служба брельта слушает" and serves until Shutdown or Close (none)
  // or until the listener fails (its error).
  ::brelt::Status Serve();
  // Graceful stop bounded by `ctx`, then the token file is removed whatever
  // the outcome.
  ::brelt::Status Shutdown(const Context& ctx);
  // Immediate stop, then the token file is removed.
  ::brelt::Status Close();

  const std::string& Addr() const;
  const std::string& Token() const { return token_; }
  const std::filesystem::path& TokenPath() const { return tokenPath_; }

 private:
  friend class ServerTestPeer;
  using Route = void (Server::*)(const http::Request&, http::Response&);

  Server() = default;

  // The pipeline (server.cpp).
  http::Handler handler();
  void serveHTTP(const http::Request& req, http::Response& res);
  void auth(const http::Request& req, http::Response& res);
  bool tokenOK(const http::Request& req) const;
  http::Router routes();
  void route(http::Router& r, std::string_view method, std::string_view path, Route h);

  // Reply conventions every route follows (server.cpp).
  static void writeJSON(http::Response& w, int status, const std::function<void(json::Writer&)>& fill);
  template <class T>
    requires requires(const T& t, json::Writer& jw) { t.write(jw); }
  static void writeJSON(http::Response& w, int status, const T& record) {
    writeJSON(w, status, [&record](json::Writer& jw) { record.write(jw); });
  }
  // {"error": message}.
  static void writeError(http::Response& w, int status, std::string_view message);
  void stateFail(http::Response& w, std::string_view what, const Error& err, bool formatFailure) const;
  void recordEvent(const logs::Event& ev) const;

  // Handlers, each defined in the file of its feature.
  void handlePing(const http::Request& req, http::Response& res);     // server.cpp
  void handleWindow(const http::Request& req, http::Response& res);   // server_window.cpp
  void handleCommand(const http::Request& req, http::Response& res);  // server_command.cpp
  // The command route's status for a refused or failed envelope (400, 401,
  // 403, 409, 501, else 500).
  static int commandStatus(const Error& err);  // server_command.cpp
  void handlePrivileged(const http::Request& req, http::Response& res);
  void handleHeal(const http::Request& req, http::Response& res);

 public:
  // One watchdog pass over the seam with the wanted routing; a pass that
  // changed or failed something leaves one "heal" event in the journal.
  heal::Pass HealOnce(const Context& ctx);
  // The watchdog of `brelt serve`: HealOnce at once, then every kHealPeriod
  // of `clock`, until `run` ends. Blocks the calling thread.
  static constexpr std::chrono::seconds kHealPeriod{30};
  void healLoop(const Context& run, heal::LoopClock& clock = heal::SteadyLoopClock());

 private:
  void handleLaunchTicket(const http::Request& req, http::Response& res);
  // Window tickets and sessions (server_window.cpp). randHex draws n random
  // bytes as 2n lowercase hexadecimal characters.
  Result<std::string> randHex(size_t n) const;
  Result<std::string> issueTicket();
  bool redeemTicket(const std::string& ticket);
  bool sessionOK(const http::Request& req);
  std::chrono::steady_clock::time_point winNow() const;
  void launch(const http::Request& req, http::Response& res);
  void servePage(http::Response& res);
  void registerState(http::Router& r);
  void handleStatus(const http::Request& req, http::Response& res);
  void handleIP(const http::Request& req, http::Response& res);
  void handleKey(const http::Request& req, http::Response& res);
  void handleKeyQR(const http::Request& req, http::Response& res);
  void handleSelfTest(const http::Request& req, http::Response& res);
  // One self-test at a time across the self-test route and the diagnostics:
  // the lock is only tried, never waited for; a lock that does not own
  // selfRun_ means a run is going (server_state.cpp).
  std::unique_lock<std::mutex> trySelfRun();
  // One TCP connect to ip:port through dial_ within `ctx`, closed at once:
  // the whole milliseconds from the start to the end of the close, or
  // nullopt when the connect failed (server_state.cpp).
  std::optional<int64_t> timedConnect(const Context& ctx, std::string_view ip, int64_t port) const;
  // timedConnect within 3 seconds of the request's context.
  std::optional<int64_t> latency(const Context& ctx, std::string_view ip, int64_t port) const;
  // The parsed subscription, or nullopt once the failure has been answered
  // through stateFail ("ключ").
  std::optional<parse::Subscription> subscription(const Context& ctx, http::Response& res) const;
  void registerDiag(http::Router& r);
  void handleDiag(const http::Request& req, http::Response& res);
  void handleDiagWebRTC(const http::Request& req, http::Response& res);
  // Diagnostics helpers and the window's last WebRTC report (server_diag.cpp).
  struct LatencySamples {
    std::vector<int64_t> samplesMs;  // connect times of the attempts that answered
    int attempts = 0;
  };
  struct DiagState {
    std::mutex mu;  // guards the rest; copied out before judging
    diag::WebRTCReport report;
    std::optional<std::chrono::steady_clock::time_point> received;  // none until the first report
  };
  friend class DiagTestPeer;
  std::string serverIP(const Context& ctx) const;
  diag::Verdict webrtcVerdict(std::string_view serverAddr);
  LatencySamples measureLatency(const Context& ctx, std::string_view host, int64_t port) const;
  diag::Verdict selfTestVerdict(const Context& ctx);
  DiagState diagState_;
  void handleLogsStatus(const http::Request& req, http::Response& res);
  void registerExceptions(http::Router& r);
  void handleExcList(const http::Request& req, http::Response& res);
  void handleExcAdd(const http::Request& req, http::Response& res);
  void handleExcRemove(const http::Request& req, http::Response& res);
  void handleExcReset(const http::Request& req, http::Response& res);
  void handleDeviceAdd(const http::Request& req, http::Response& res);
  void registerCaptive(http::Router& r);
  void handleCaptive(const http::Request& req, http::Response& res);
  void handleCaptiveOpen(const http::Request& req, http::Response& res);
  void handleCaptiveClose(const http::Request& req, http::Response& res);

  void removeTokenFile() const;

  std::unique_ptr<http::Server> httpSrv_;
  std::string token_;
  std::filesystem::path tokenPath_;
  std::shared_ptr<oslayer::OS> priv_;
  log::Logger log_;
  DialFunc dial_;
  std::optional<schema::Client> client_;
  logs::Recorder rec_;
  std::shared_ptr<const command::Channel> cmd_;
  std::shared_ptr<exceptions::Manager> exc_;
  std::shared_ptr<device::Manager> dev_;
  Want want_;
  // The window's launch tickets and sessions, each with its expiry.
  std::mutex winMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> tickets_;
  std::map<std::string, std::chrono::steady_clock::time_point> sessions_;
  std::function<std::chrono::steady_clock::time_point()> clock_;  // empty: steady_clock::now
  std::mutex selfRun_;
  http::Router router_;
};

}  // namespace brelt::service
