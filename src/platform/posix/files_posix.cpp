#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/sys_error.h"

namespace brelt::platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> sysFail(std::string_view op, const fs::path& p, int err) {
  return Failf("{} {}: {}", op, p.string(), internal::ErrnoText(err));
}

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Closes now and reports the errno of a failed close (0 on success).
  int close() {
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Fills the freshly created temporary file behind `fd` and closes it.
Status fillTemp(int fd, const fs::path& tmp, std::string_view data, int mode) {
  FdCloser closer(fd);
  // The umask may have narrowed the creation mode; the file ends with exactly `mode`.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return sysFail("сменить права", tmp, errno);
  if (int e = writeAll(fd, data)) return sysFail("записать", tmp, e);
  if (::fsync(fd) != 0) return sysFail("сбросить на диск", tmp, errno);
  if (int e = closer.close()) return sysFail("закрыть", tmp, e);
  return {};
}

}  // namespace

Result<std::string> ReadFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("открыть", p, errno);
  FdCloser closer(fd);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("прочитать", p, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status MakeDirs(const fs::path& dir, int mode) {
  // Every missing level is created with `mode`, from the top down.
  std::vector<fs::path> missing;
  for (fs::path cur = dir; !cur.empty(); cur = cur.parent_path()) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return sysFail("создать каталог", cur, ENOTDIR);
      break;
    }
    missing.push_back(cur);
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return sysFail("создать каталог", *it, errno);
    }
  }
  return {};
}

Status Chmod(const fs::path& p, int mode) {
  if (::chmod(p.c_str(), static_cast<mode_t>(mode)) != 0) return sysFail("сменить права", p, errno);
  return {};
}

Status WriteFileAtomic(const fs::path& p, std::string_view data, int mode) {
  fs::path tmp = p;
  tmp += ".tmp";
  // Whatever holds the temporary name (a killed run's leftover, or a link
  // someone planted) loses only its name here; O_EXCL then refuses anything
  // that appears under it again rather than writing through it.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return sysFail("удалить", tmp, errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysFail("открыть", tmp, errno);
  Status written = fillTemp(fd, tmp, data, mode);
  if (written.has_value() && ::rename(tmp.c_str(), p.c_str()) != 0) {
    written = Failf("переименовать {} в {}: {}", tmp.string(), p.string(), internal::ErrnoText(errno));
  }
  if (!written.has_value()) ::unlink(tmp.c_str());
  return written;
}

Status EnsureOwnDir(const fs::path& dir) {
  BRELT_TRY(MakeDirs(dir, 0700));
  // The folder is checked and narrowed through one descriptor, so a folder
  // swapped in between cannot be the one that gets the new mode.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return internal::DirIsLink(dir);
    return sysFail("открыть каталог", dir, err);
  }
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysFail("проверить каталог", dir, errno);
  if (st.st_uid != ::geteuid()) return internal::DirOfAnotherUser(dir, st.st_uid);
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return sysFail("сменить права", dir, errno);
  return {};
}

Status AppendFile(const fs::path& p, std::string_view data, int mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return sysFail("открыть", p, errno);
  FdCloser closer(fd);
  // One write keeps concurrent appenders' records whole; a short write is
  // reported rather than finished with a second call that could interleave.
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sysFail("дописать", p, errno);
  if (static_cast<size_t>(n) != data.size()) {
    return Failf("дописать {}: записано {} байт из {}", p.string(), n, data.size());
  }
  if (int e = closer.close()) return sysFail("закрыть", p, e);
  return {};
}

Status RemoveFile(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysFail("удалить", p, errno);
  return {};
}

struct OutFile::Impl {
  fs::path path;
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

OutFile::OutFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutFile::OutFile(OutFile&&) noexcept = default;
OutFile& OutFile::operator=(OutFile&&) noexcept = default;
OutFile::~OutFile() = default;

Result<OutFile> OutFile::Create(const fs::path& p, int mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysFail("открыть", p, errno);
  auto impl = std::make_unique<Impl>();
  impl->path = p;
  impl->fd = fd;
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return sysFail("сменить права", p, errno);
  return OutFile(std::move(impl));
}

Status OutFile::Write(std::string_view data) {
  if (!impl_ || impl_->fd < 0) return Fail("запись в закрытый файл");
  if (int e = writeAll(impl_->fd, data)) return sysFail("записать", impl_->path, e);
  return {};
}

Status OutFile::Close() {
  if (!impl_ || impl_->fd < 0) return {};
  int rc = ::close(std::exchange(impl_->fd, -1));
  if (rc != 0) return sysFail("закрыть", impl_->path, errno);
  return {};
}

struct FileLock::Impl {
  int fd = -1;
  ~Impl() {
    // Closing the descriptor releases the flock.
    if (fd >= 0) ::close(fd);
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;
void FileLock::Release() { impl_.reset(); }

namespace {

// Opens (creating) the lock file and takes its lock; false when `wait` is
// false and another holder has it.
Result<bool> takeLock(FileLock::Impl& impl, const fs::path& p, int mode, bool wait) {
  impl.fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (impl.fd < 0) return sysFail("открыть", p, errno);
  for (;;) {
    if (::flock(impl.fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    return sysFail("заблокировать", p, errno);
  }
}

}  // namespace

Result<FileLock> FileLock::Acquire(const fs::path& p, int mode) {
  auto impl = std::make_unique<Impl>();
  BRELT_TRY(takeLock(*impl, p, mode, true));
  return FileLock(std::move(impl));
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const fs::path& p, int mode) {
  auto impl = std::make_unique<Impl>();
  BRELT_ASSIGN_OR_RETURN(bool taken, takeLock(*impl, p, mode, false));
  if (!taken) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(impl)));
}

}  // namespace brelt::platform
