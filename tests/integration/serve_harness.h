// A background `brelt serve` for integration tests: the real executable,
// started with its own per-user configuration folder and the stand-in
// desktop, ready once it has announced its address; plus plain HTTP helpers
// for talking to it over loopback.
//
// Where the per-user folder lives:
//   - host: a fresh temporary folder handed to brelt as XDG_CONFIG_HOME;
//   - Windows (under wine): the program asks the shell for the roaming
//     application-data folder, which no environment variable moves, so the
//     folder is the one of the build's own wine prefix (ctest gives every
//     build folder a prefix of its own). UserConfig refuses to run there
//     unless WINEPREFIX lies inside the build folder, so a developer's own
//     wine prefix is never touched, and it empties "vpn-brelt" before and
//     after use. Only one UserConfig may live at a time under wine.
//
// Stopping: POSIX sends a real SIGTERM or SIGINT. Under wine a console
// control event does not reach a child reliably, so kCanSignal is false
// there and Stop() only kills; tests of the signal paths skip themselves.
//
// THREAD-SAFETY: one ServeProcess per test thread. On Linux the child is
// killed when the thread that started it ends (PR_SET_PDEATHSIG), so start
// it from the test's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
#include "http/client.h"

namespace brelt::testing {

using EnvList = std::vector<std::pair<std::string, std::string>>;

#ifdef _WIN32
inline constexpr bool kCanSignal = false;
#else
inline constexpr bool kCanSignal = true;
#endif
inline constexpr std::string_view kNoSignalReason =
    "под wine сигнал остановки (Ctrl+C/Ctrl+Break) до дочернего процесса не доходит надёжно; "
    "путь сигнала проверяется в сборке для хоста";

// Empty when a ServeProcess can run here; else why not, for GTEST_SKIP
// (only under Windows outside the build's own wine prefix).
std::string ServeUnavailable();

// The per-user configuration root brelt sees (see the file comment).
class UserConfig {
 public:
  UserConfig();
  ~UserConfig();
  UserConfig(const UserConfig&) = delete;
  UserConfig& operator=(const UserConfig&) = delete;

  // Empty when usable; else ServeUnavailable()'s reason.
  const std::string& unavailable() const { return unavailable_; }
  // The program's own folder: <root>/vpn-brelt.
  std::filesystem::path dir() const { return root_ / "vpn-brelt"; }
  std::filesystem::path tokenPath() const { return dir() / "service-token"; }
  std::filesystem::path addrPath() const { return dir() / "service-addr"; }
  // What brelt needs in its environment to use this root.
  EnvList env() const;

 private:
  std::optional<TempDir> temp_;
  std::filesystem::path root_;
  std::string unavailable_;
};

struct ServeOptions {
  std::string exe = "brelt";  // a program in BuildDir() (".exe" added on Windows), e.g. "brelt-testkey"
  std::string profile;        // `serve <profile>`; empty: no profile
  EnvList env;                // more environment, applied after the desktop's and the folder's
  const UserConfig* config = nullptr;    // null: a private one owned by the process
  const FakeDesktop* desktop = nullptr;  // null: a fresh one owned by the process
  std::chrono::seconds startTimeout{60};
  // false: the constructor returns as soon as the process runs (for tests of
  // the moments before it is ready); ready() then stays false.
  bool awaitReady = true;
};

class ServeProcess {
 public:
  // Starts the process and (unless opts.awaitReady is false) waits until it
  // has printed its address line, or has ended, or startTimeout has passed;
  // ready() tells which. A start
  // failure is reported as a test failure with the captured standard error.
  explicit ServeProcess(ServeOptions opts = {});
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool ready() const { return ready_; }
  // "127.0.0.1:<port>" as announced on standard error.
  const std::string& Addr() const { return addr_; }
  // The token file's content when the process became ready.
  const std::string& Token() const { return token_; }
  std::filesystem::path ConfigDir() const { return config_->dir(); }
  const UserConfig& config() const { return *config_; }
  const FakeDesktop& desktop() const { return *desktop_; }
  std::filesystem::path StderrPath() const { return files_.path() / "stderr"; }
  std::string Stderr() const { return ReadText(StderrPath()); }
  // Standard error once it holds `needle` (the service writes Info records
  // up to a tenth of a second late), or as it is when `wait` has passed.
  std::string StderrWith(std::string_view needle, std::chrono::milliseconds wait = std::chrono::seconds(30)) const;

  bool Running();
  // POSIX: sends `sig` and returns at once; false without kCanSignal or
  // when the process is gone.
  bool Signal(int sig);
  // POSIX: sends `sig` and waits up to `wait` for the exit. The exit code,
  // 128+signal when a signal ended it, or nullopt when it did not end in
  // time (it is killed then). Without kCanSignal: kills and returns nullopt.
  std::optional<int> Stop(int sig = SIGTERM, std::chrono::milliseconds wait = std::chrono::seconds(30));
  // Ends the process at once (SIGKILL / TerminateProcess) and reaps it.
  void Kill();
  // Waits for the process to end on its own; same codes as Stop.
  std::optional<int> Wait(std::chrono::milliseconds wait);

  // A request over a fresh http::Client; `withToken` adds the bearer header.
  Result<http::ClientResponse> Request(std::string_view method, std::string_view target, bool withToken = true);
  // The same with the bearer header and a body.
  Result<http::ClientResponse> Send(std::string_view method, std::string_view target, std::string body);

 private:
  struct Proc;
  void start(const ServeOptions& opts);
  void awaitReady(std::chrono::seconds timeout);
  EnvList environment(const ServeOptions& opts) const;
  Result<http::ClientResponse> exchange(std::string_view method, std::string_view target, bool withToken,
                                        std::string body);

  std::unique_ptr<UserConfig> ownConfig_;
  std::unique_ptr<FakeDesktop> ownDesktop_;
  const UserConfig* config_;
  const FakeDesktop* desktop_;
  TempDir files_;
  std::unique_ptr<Proc> proc_;
  bool ready_ = false;
  std::string addr_;
  std::string token_;
};

// One HTTP reply read off a raw connection.
struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  // The first value of `name` (case ignored); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// A plain TCP connection to the service, for exact control over the bytes
// sent (header spelling, a request cut in the middle).
class RawConn {
 public:
  // Connects to "127.0.0.1:<port>"; ok() tells whether it did.
  explicit RawConn(std::string_view addr);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const;
  // The connection's own (client) port; 0 when unknown.
  int LocalPort() const;
  bool Send(std::string_view bytes);
  // Reads one reply (Content-Length bodies, or to the end of the stream);
  // a HEAD reply has no body whatever its headers say. nullopt when the
  // connection ended before a whole reply or `timeout` passed.
  std::optional<RawResponse> ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                          bool head = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends the whole request text on a new connection and reads the reply.
std::optional<RawResponse> RawExchange(std::string_view addr, std::string_view request, bool head = false);

// How many events a journal line stands for: repeats folded into one line
// carry their number in the field "count"; any other line is one event.
int64_t EventsOfLine(std::string_view line);

}  // namespace brelt::testing
