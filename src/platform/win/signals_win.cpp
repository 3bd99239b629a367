// Console control events: Ctrl+C and Ctrl+Break cancel the context; closing
// the console also holds the system's handler thread until Stop() reports the
// shutdown done, because the process is ended as soon as the handler returns.
#include <windows.h>

#include <memory>
#include <mutex>

#include "platform/signals.h"

namespace brelt::platform {

namespace {

// Windows allows a console-close handler about five seconds before it ends
// the process anyway.
constexpr DWORD kCloseWaitMs = 5000;

struct Shared {
  CancelSource source;
  HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Shared() {
    if (stopped) CloseHandle(stopped);
  }
};

// The one process-wide slot the handler (called on a system thread) can
// reach: the live catcher's state. The handler holds its own reference, so
// the catcher may be destroyed while a close event still waits.
std::mutex gMu;
std::shared_ptr<Shared> gShared;

BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::shared_ptr<Shared> s;
  {
    std::lock_guard lock(gMu);
    s = gShared;
  }
  if (!s) return FALSE;
  s->source.cancel();
  if (type == CTRL_CLOSE_EVENT) WaitForSingleObject(s->stopped, kCloseWaitMs);
  return TRUE;
}

}  // namespace

struct SignalCatcher::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  bool stopped = false;
};

SignalCatcher::SignalCatcher() : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(gMu);
    gShared = impl_->shared;
  }
  SetConsoleCtrlHandler(onControl, TRUE);
}

SignalCatcher::~SignalCatcher() { Stop(); }

const Context& SignalCatcher::context() const { return impl_->shared->source.context(); }

void SignalCatcher::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  SetConsoleCtrlHandler(onControl, FALSE);
  {
    std::lock_guard lock(gMu);
    if (gShared == impl_->shared) gShared.reset();
  }
  SetEvent(impl_->shared->stopped);
}

}  // namespace brelt::platform
