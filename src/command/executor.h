// Who carries out a verified command: the Executor interface, its two helpers
// (a raw runner for "run" and the server swap for "replace-server"), and
// SeamExecutor, which maps each op to the operating-system seam.
//
// THREAD-SAFETY: SeamExecutor keeps no state of its own; concurrent calls are
// as safe as the seam, runner and swapper it holds (all must tolerate them).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "command/envelope.h"
#include "oslayer/os.h"

namespace brelt::command {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<std::string> Execute(const Context& ctx, const Payload& p) = 0;
};

class RawRunner {
 public:
  virtual ~RawRunner() = default;
  virtual Result<std::string> Run(const Context& ctx, const std::string& cmd, const Args& args) = 0;
};

class ServerSwapper {
 public:
  virtual ~ServerSwapper() = default;
  virtual Result<std::string> Replace(const Context& ctx, const Args& args) = 0;
};

class SeamExecutor final : public Executor {
 public:
  std::shared_ptr<oslayer::OS> OS;
  std::shared_ptr<RawRunner> Raw;     // none: "run" is not implemented
  std::shared_ptr<ServerSwapper> Swap;  // none: "replace-server" is not implemented

  // By op: reconnect, apply-lock, remove-lock, set-routing (mode split|full),
  // import-subscription (url), replace-server, run. Another op fails with an
  // error wrapping ErrUnknownOp; a missing runner or swapper with
  // oslayer::ErrNotImplemented.
  Result<std::string> Execute(const Context& ctx, const Payload& p) override;
};

}  // namespace brelt::command
