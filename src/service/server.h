// The local control service: an HTTP server on 127.0.0.1 whose routes the
// window and local tools use, guarded by a bearer token that lives in a
// per-user file only the user can read.
//
// Every request is looked up once in the route table (routes(), server.cpp):
// method, exact path, guard, handler. The guard runs on the headers alone,
// before the handler and so before any body is read:
//   Token    — "Authorization: Bearer <token>" in constant time; refused with
//              401 {"error":"нужен локальный токен"} and a warning. A request
//              that matches no row is treated as a Token row, so an unknown
//              path answers 401 without the token and 404 (405 for a known
//              path with another method; HEAD for a GET row) with it.
//              Token requests are logged as "запрос" with their status.
//   Session, Ticket — the window's Host and session or launch ticket
//              (Window::admit).
//   Envelope — the signed command route judges its own body.
// Before any lookup, a request with more than one Host header, or with an
// absolute-form target whose authority is not exactly the service address,
// gets 400 and a warning: either could steer the window's Host check.
//
// To add a route: write its handler as a function from request to reply in
// the file of its feature (a part such as State or Diagnostics, built in New
// from what it needs), push its row with its guard in that part's register
// function, and, for a new part, call that function from routes(). A row
// without a real guard fails the route-table test. A handler that takes a
// body reads it with Request::ReadBody and its own limit, and answers its
// own 400 for a longer one.
//
// THREAD-SAFETY: New fills the object; afterwards handlers run concurrently
// and only read it, except the parts' own state, which carries its own mutex
// (the window's tickets and sessions, the diagnostics' WebRTC report, the
// kept readings of the desktop's state, whose background readings end when
// the object is destroyed).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "heal/loop.h"
#include "heal/reconcile.h"
#include "http/request.h"
#include "http/response.h"
#include "logs/recorder.h"
#include "oslayer/os.h"
#include "schema/client.h"
#include "service/reply.h"
#include "service/route.h"
#include "service/desktop_parts.h"

namespace brelt::http {
class Server;
}
namespace brelt::command {
class Channel;
}
namespace brelt::captive {
class GapPart;
}
namespace brelt::device {
class Manager;
class DevicesPart;
}
namespace brelt::exceptions {
class Manager;
}
namespace brelt::serverswap {
class Swapper;
}

namespace brelt::service {

class Window;
class Readings;
class State;
class Diagnostics;
class Watchdog;
class ExceptionsRoutes;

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
  std::shared_ptr<serverswap::Swapper> Swapper;     // for the default channel; null: no server swap
  std::shared_ptr<device::Manager> Devices;         // null: the devices route answers 501
  std::shared_ptr<exceptions::Manager> Exceptions;  // null: the exceptions routes answer 501
  // How the user gets a new window on this desktop, for the pages a spent
  // launch address or an ended session show; empty: "brelt window".
  std::string ReopenHint;
  // The clock of the window's tickets and sessions, of the WebRTC report's
  // age and of the kept readings' age; empty: steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> Clock;
  // How long a captive-portal gap stays open at most; zero: 10 minutes.
  std::chrono::nanoseconds CaptiveGapLimit{0};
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
  Status Serve();
  // Graceful stop bounded by `ctx`, then the token file is removed whatever
  // the outcome.
  Status Shutdown(const Context& ctx);
  // Immediate stop, then the token file is removed.
  Status Close();

  const std::string& Addr() const;
  const std::string& Token() const { return token_; }
  const std::filesystem::path& TokenPath() const { return tokenPath_; }

  // The watchdog (watchdog.h): one pass, and the loop of `brelt serve`,
  // which first starts the readings the window asks for when it opens, so
  // that a window opened later finds them.
  heal::Pass HealOnce(const Context& ctx);
  void healLoop(const Context& run, heal::LoopClock& clock = heal::SteadyLoopClock());

  // The captive-portal gap's expiry (captive/gap_part.h): closes a gap when
  // its time is up, and an earlier run's at once; returns when `run` ends.
  void captiveLoop(const Context& run);

  // The route table, for tests that walk it.
  const RouteTable& Routes() const { return table_; }

  // What the pipeline makes of a request from its head alone, before any
  // handler runs and before any body is read: the ambiguous-address check,
  // the row lookup and the row's guard, in that order. Refusals are logged
  // here; a launch ticket is spent here. The HTTP server's handler is
  // Admit followed by the admitted row's handler; tests and the fuzzer call
  // it alone.
  struct Admission {
    const Route* route = nullptr;           // the row whose handler runs, when `answer` is empty
    std::optional<http::Response> answer;   // else the reply itself (400, 401, 403, 404, 405)
    bool tokenLayer = false;                // logged as "запрос" once the reply's status is known
  };
  Admission Admit(const http::Request& req);

 private:
  Server();

  RouteTable routes();
  void serveHTTP(const http::Request& req, http::Response& res);
  Admission auth(const http::Request& req);
  http::Response handlePing(const http::Request& req) const;
  void removeTokenFile() const;

  std::unique_ptr<http::Server> httpSrv_;
  std::string token_;
  std::filesystem::path tokenPath_;
  log::Logger log_;
  EventLog events_;
  std::shared_ptr<const command::Channel> cmd_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<Readings> readings_;
  std::unique_ptr<State> state_;
  std::unique_ptr<Diagnostics> diag_;
  std::unique_ptr<Watchdog> watchdog_;
  std::unique_ptr<captive::GapPart> captive_;
  std::unique_ptr<device::DevicesPart> devices_;
  std::unique_ptr<ExceptionsRoutes> exceptions_;
  RouteTable table_;
};

}  // namespace brelt::service
