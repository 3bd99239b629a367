/*
 * Maps a payload's op, compared exactly, to one call on the OS seam, the swapper or the raw
 * runner. Seam calls give just a status, which done turns into a success text or passes on as the
 * unchanged error; the swapper and the runner supply their own result text. OS must be set before
 * Execute is called, since only Swap and Raw are tested for null.
 */
#include "command/executor.h"

#include "command/errors.h"
#include "base/strings.h"

namespace brelt::command {
namespace {

// A missing key and an empty value look the same to the caller.
std::string arg(const Args& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

Result<std::string> done(const Status& st, std::string text) {
  if (!st.has_value()) return std::unexpected(st.error());
  return text;
}

}  // namespace

Result<std::string> SeamExecutor::Execute(const Context& ctx, const Payload& p) {
  const std::string& op = p.Op;
  if (op == "reconnect") return done(OS->Reconnect(ctx), "туннель перезапущен");
  if (op == "apply-lock") return done(OS->ApplyLock(ctx), "замок переустановлен");
  if (op == "remove-lock") return done(OS->RemoveLock(ctx), "замок снят");
  if (op == "set-routing") {
    std::string mode = arg(p.Args, "mode");
    if (mode != "split" && mode != "full") {
      return Failf("команда set-routing: mode должен быть split|full, получено {}", strings::Quote(mode));
    }
    return done(OS->SetRouting(ctx, mode), "маршрутизация " + mode);
  }
  if (op == "import-subscription") {
    std::string url = arg(p.Args, "url");
    if (url.empty()) return Fail("команда import-subscription: пустой url");
    return done(OS->ImportSubscription(ctx, url), "подписка импортирована");
  }
  if (op == "replace-server") {
    if (!Swap) return Fail(oslayer::ErrNotImplemented);
    return Swap->Replace(ctx, p.Args);
  }
  if (op == "run") {
    if (!Raw) return Fail(oslayer::ErrNotImplemented);
    return Raw->Run(ctx, arg(p.Args, "cmd"), p.Args);
  }
  // The message names the op, while ErrUnknownOp stays the cause so that callers can still match
  // it.
  return Fail(Error::withCause(fmt::format("{}: {}", ErrUnknownOp.message(), op), ErrUnknownOp));
}

}  // namespace brelt::command
