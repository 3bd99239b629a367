#include <windows.h>

#include <chrono>

#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace brelt::platform {

namespace {

// The holder is another pass of at most a few network round trips; a short
// poll keeps the wait cancellable without a thread of its own.
constexpr auto kRetry = std::chrono::milliseconds(20);

}  // namespace

struct FileLock::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // closing the handle drops its lock
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

void FileLock::Release() { impl_.reset(); }

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (impl->h == INVALID_HANDLE_VALUE) {
    return Failf("открыть {}: {}", PathToUtf8(path), internal::WinErrorText(GetLastError()));
  }
  for (;;) {
    OVERLAPPED ov{};
    if (LockFileEx(impl->h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
      return FileLock(std::move(impl));
    }
    DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return Failf("заблокировать {}: {}", PathToUtf8(path), internal::WinErrorText(err));
    }
    if (!ctx.sleepFor(kRetry)) return FailWrap("ожидание блокировки " + PathToUtf8(path), ctx.err());
  }
}

}  // namespace brelt::platform
