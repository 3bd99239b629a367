#include <chrono>

#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::platform {

namespace {

// Holders keep the lock for a file rewrite or a shipping pass at most.
constexpr auto kRetry = std::chrono::milliseconds(20);

}  // namespace

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::filesystem::path& p, int mode) {
  for (;;) {
    BRELT_ASSIGN_OR_RETURN(std::optional<FileLock> held, TryAcquire(p, mode));
    if (held.has_value()) return std::move(*held);
    if (!ctx.sleepFor(kRetry)) return FailWrap("ожидание блокировки " + PathToUtf8(p), ctx.err());
  }
}

}  // namespace brelt::platform
