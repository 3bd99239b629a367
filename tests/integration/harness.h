// Runs the built brelt executable as a user would, from tests that are
// themselves built for the same platform (natively, or as Windows programs
// under wine).
#pragma once

#include <filesystem>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "support/support.h"

namespace brelt::testing {

// The folder of the build (brelt lives there); found from this test
// executable's own path: <build>/tests/integration/<test>.
std::filesystem::path BuildDir();
std::filesystem::path BreltPath();

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs brelt with the arguments and extra environment; fails the test when
// the binary cannot be started.
Outcome RunBrelt(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {},
                 const Context& ctx = Context::Background().withTimeout(std::chrono::seconds(60)));


}  // namespace brelt::testing

namespace brelt::testing {

// A stand-in desktop: the state folder of the stand-in Windows tools, a lock
// script where the seam looks for it, and the environment that makes brelt
// use them. The lock starts on and Happ runs unless a test changes that. The
// outside web services (address echo, captive probe) point at a loopback
// port nobody listens on, so no test reaches the internet; a test that wants
// them sets its own addresses (tests/support/stand_in_web.h).
class FakeDesktop {
 public:
  FakeDesktop();
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  const std::filesystem::path& state() const { return state_; }
  std::vector<std::pair<std::string, std::string>> env() const;

  void setLock(bool on);
  bool lockOn() const;
  void setHapp(bool running);
  void setElevated(bool elevated);
  // Puts selftest.ps1 beside the lock script; `output` (green, warn, red,
  // premature) picks what the stand-in prints.
  void installSelfTest(std::string_view output);
  // Makes the tool's verb exit with `code` after printing `output`.
  void force(std::string_view tool, std::string_view verb, int code, std::string_view output);
  // Every recorded call, one line per call: tool and arguments, tab-separated.
  std::vector<std::string> calls() const;
  // Where brelt marks an administrator's removal of the lock (beside the lock
  // script it uses); removed when the desktop is made and when it goes.
  std::filesystem::path removalMark() const;

 private:
  TempDir dir_;
  std::filesystem::path state_;
  std::filesystem::path programs_;
  // Under wine every process gets wine's own ProgramFiles whatever the parent
  // set, so the lock script must also stand in the build's wine prefix; empty
  // when it was there already (then it is not ours to remove).
  std::filesystem::path wineScript_;
  std::filesystem::path wineSelfTest_;
};

std::string ReadText(const std::filesystem::path& p);
void WriteText(const std::filesystem::path& p, std::string_view text);

}  // namespace brelt::testing
