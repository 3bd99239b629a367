// Interrupt and terminate catching for long-running commands.
//
// While a SignalCatcher lives, SIGINT and SIGTERM (Windows: Ctrl+C,
// Ctrl+Break, console close) do not end the process: the first one cancels
// context(). Later signals are swallowed until the catcher is stopped or
// destroyed, after which the default behaviour returns.
//
// THREAD-SAFETY: one catcher per process at a time; context() may be read
// from any thread.
#pragma once

#include <memory>

#include "base/context.h"

namespace brelt::platform {

class SignalCatcher {
 public:
  SignalCatcher();
  ~SignalCatcher();
  SignalCatcher(const SignalCatcher&) = delete;
  SignalCatcher& operator=(const SignalCatcher&) = delete;

  const Context& context() const;
  // Restores the default handling; idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelt::platform
