// The operating-system seam: everything the program does to or learns from
// the desktop goes through OS. Operations hand back raw text for the parsers.
//
// Two implementations: NotImpl answers every operation with ErrNotImplemented
// (and reports its platform's name), for platforms without a seam of their
// own and for tests; WindowsOS implements every operation (oslayer/
// windows_os.h). Callers tell a missing operation from a real failure with
// `err.is(ErrNotImplemented)`, and a part of the set-up that is not installed
// (the lock script, the self-test) with `err.is(ErrNotInstalled)`.
//
// THREAD-SAFETY: implementations keep no state; any number of calls may run
// at once, each running its own processes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelt::oslayer {

inline const Error ErrNotImplemented{Error::Sentinel, "на этой системе это действие пока недоступно"};
// A script of the protection set-up is missing; the message names which.
inline const Error ErrNotInstalled{Error::Sentinel, "не установлено"};

struct LockState {
  bool Enabled = false;
  std::string Detail;  // the status script's output, trimmed
};

struct HappState {
  bool Running = false;
  bool Connected = false;
  bool Subscribed = false;
  std::string Routing;  // "split", "full", or empty when Happ does not tell
  // Which run of Happ this is (its process id on Windows); empty when Happ
  // does not run. A new value means Happ was started again and has forgotten
  // what it was told.
  std::string Instance;
};

struct SelfTestRun {
  std::string Output;
  int64_t ExitCode = 0;
};

struct GapSpec {
  std::vector<std::string> Allowed;  // IP prefixes, e.g. "192.0.2.0/24"
  std::string Reason;
};

class OS {
 public:
  virtual ~OS() = default;

  virtual ::brelt::Status ApplyLock(const Context& ctx) = 0;
  virtual Result<std::string> CaptiveProbe(const Context& ctx) = 0;
  virtual Result<std::string> ClientConf(const Context& ctx) = 0;
  virtual Result<std::string> DNSProbe(const Context& ctx) = 0;
  virtual Result<std::string> ExternalIP(const Context& ctx) = 0;
  virtual ::brelt::Status ImportSubscription(const Context& ctx, const std::string& url) = 0;
  virtual ::brelt::Status Install(const Context& ctx) = 0;
  virtual Result<bool> Installed(const Context& ctx) = 0;
  virtual Result<bool> IsElevated(const Context& ctx) = 0;
  virtual Result<LockState> LockStatus(const Context& ctx) = 0;
  virtual ::brelt::Status OpenGap(const Context& ctx, const GapSpec& spec) = 0;
  virtual std::string Platform() const = 0;
  virtual Result<std::string> ProtectStatus(const Context& ctx) = 0;
  virtual ::brelt::Status Reconnect(const Context& ctx) = 0;
  virtual ::brelt::Status RemoveLock(const Context& ctx) = 0;
  virtual Result<SelfTestRun> SelfTest(const Context& ctx) = 0;
  virtual ::brelt::Status SetRouting(const Context& ctx, const std::string& mode) = 0;
  virtual Result<HappState> Status(const Context& ctx) = 0;
  virtual Result<std::string> Subscription(const Context& ctx) = 0;
  virtual ::brelt::Status Uninstall(const Context& ctx) = 0;
};

// The fallback: every operation answers ErrNotImplemented; Platform() answers
// the name it was made with. Tests derive from it and override what they need.
class NotImpl : public OS {
 public:
  explicit NotImpl(std::string platform) : platform_(std::move(platform)) {}

  ::brelt::Status ApplyLock(const Context&) override { return Fail(ErrNotImplemented); }
  Result<std::string> CaptiveProbe(const Context&) override { return Fail(ErrNotImplemented); }
  Result<std::string> ClientConf(const Context&) override { return Fail(ErrNotImplemented); }
  Result<std::string> DNSProbe(const Context&) override { return Fail(ErrNotImplemented); }
  Result<std::string> ExternalIP(const Context&) override { return Fail(ErrNotImplemented); }
  ::brelt::Status ImportSubscription(const Context&, const std::string&) override { return Fail(ErrNotImplemented); }
  ::brelt::Status Install(const Context&) override { return Fail(ErrNotImplemented); }
  Result<bool> Installed(const Context&) override { return Fail(ErrNotImplemented); }
  Result<bool> IsElevated(const Context&) override { return Fail(ErrNotImplemented); }
  Result<LockState> LockStatus(const Context&) override { return Fail(ErrNotImplemented); }
  ::brelt::Status OpenGap(const Context&, const GapSpec&) override { return Fail(ErrNotImplemented); }
  std::string Platform() const override { return platform_; }
  Result<std::string> ProtectStatus(const Context&) override { return Fail(ErrNotImplemented); }
  ::brelt::Status Reconnect(const Context&) override { return Fail(ErrNotImplemented); }
  ::brelt::Status RemoveLock(const Context&) override { return Fail(ErrNotImplemented); }
  Result<SelfTestRun> SelfTest(const Context&) override { return Fail(ErrNotImplemented); }
  ::brelt::Status SetRouting(const Context&, const std::string&) override { return Fail(ErrNotImplemented); }
  Result<HappState> Status(const Context&) override { return Fail(ErrNotImplemented); }
  Result<std::string> Subscription(const Context&) override { return Fail(ErrNotImplemented); }
  ::brelt::Status Uninstall(const Context&) override { return Fail(ErrNotImplemented); }

 private:
  std::string platform_;
};

// The seam in use: the Windows implementation (both builds run it; on the
// host its outside tools are stand-ins put first on PATH), with nothing
// configured. NewWindowsOS of oslayer/windows_os.h takes the configuration.
std::shared_ptr<OS> NewWindowsOS();

}  // namespace brelt::oslayer
