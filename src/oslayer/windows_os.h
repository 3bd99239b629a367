// The Windows desktop seam: the lock script protect.ps1 through PowerShell,
// the watchdog's boot task through schtasks, whether Happ runs through
// tasklist, and the administrator test through a raw-device open. Every
// other operation is NotImpl's answer.
//
// The tools are found on PATH; the host build runs this same seam against
// stand-ins put first on PATH.
//
// THREAD-SAFETY: no state; any number of calls may run at once, each in its
// own child process. Nothing serialises calls to the lock script.
#pragma once

#include <filesystem>

#include "oslayer/os.h"

namespace brelt::oslayer {

class WindowsOS : public NotImpl {
 public:
  WindowsOS() : NotImpl("windows") {}

  ::brelt::Status ApplyLock(const Context& ctx) override;
  ::brelt::Status Install(const Context& ctx) override;
  Result<bool> Installed(const Context& ctx) override;
  Result<bool> IsElevated(const Context& ctx) override;
  Result<LockState> LockStatus(const Context& ctx) override;
  ::brelt::Status RemoveLock(const Context& ctx) override;
  Result<HappState> Status(const Context& ctx) override;
  ::brelt::Status Uninstall(const Context& ctx) override;
};

// The lock script: %ProgramFiles% (or "C:\Program Files" when unset)
// \Corvanta\protect.ps1.
std::filesystem::path winProtectPath();

}  // namespace brelt::oslayer
