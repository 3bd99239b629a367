#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/file_lock.h"
#include "platform/sys_error.h"

namespace brelt::platform {

namespace {

// The holder is another pass of at most a few network round trips; a short
// poll keeps the wait cancellable without a thread of its own.
constexpr auto kRetry = std::chrono::milliseconds(20);

}  // namespace

struct FileLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing the last descriptor drops the lock
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

void FileLock::Release() { impl_.reset(); }

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->fd < 0) return Failf("открыть {}: {}", path.string(), internal::ErrnoText(errno));
  for (;;) {
    if (::flock(impl->fd, LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(impl));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Failf("заблокировать {}: {}", path.string(), internal::ErrnoText(errno));
    if (!ctx.sleepFor(kRetry)) return FailWrap("ожидание блокировки " + path.string(), ctx.err());
  }
}

}  // namespace brelt::platform
