#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/private_dir.h"
#include "platform/sys_error.h"

namespace brelt::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = ".lock";

std::unexpected<Error> osFailure(std::string_view op, const fs::path& p, int err) {
  return Failf("{} {}: {}", op, p.string(), internal::ErrnoText(err));
}

void removeTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

struct PrivateTempDir::Lock {
  int fd = -1;
  ~Lock() {
    if (fd >= 0) ::close(fd);  // closing releases the flock
  }
};

void PrivateTempDir::LockRelease::operator()(Lock* lock) const { delete lock; }

Result<PrivateTempDir> PrivateTempDir::CreateIn(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return osFailure("создать временный каталог", pattern, errno);
  fs::path dir = pattern;
  // mkdtemp asks for 0700, which a umask can only narrow; the folder is ours
  // to use, so its mode is set, and a folder that cannot be made private is
  // not kept.
  if (::chmod(dir.c_str(), 0700) != 0) {
    int e = errno;
    removeTree(dir);
    return osFailure("сменить права", dir, e);
  }
  LockPtr lock(new Lock());
  fs::path lockPath = dir / kLockName;
  lock->fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock->fd < 0 || ::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    lock.reset();
    removeTree(dir);
    return osFailure("заблокировать", lockPath, e);
  }
  return PrivateTempDir(std::move(dir), std::move(lock));
}

void PrivateTempDir::RemoveAbandonedIn(const fs::path& parent, std::string_view prefix) {
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return;
  std::vector<fs::path> abandoned;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    fs::path dir = parent / std::string(name);
    struct stat st;
    // Only real folders of this user; a link or another user's folder is
    // never followed into or removed.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // A folder without its lock file is being made right now (or holds
    // nothing yet); its lock held means its owner still runs.
    int fd = ::open((dir / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) abandoned.push_back(dir);
    ::close(fd);
  }
  ::closedir(d);
  for (const fs::path& dir : abandoned) removeTree(dir);
}

Status WriteNewFile(const fs::path& p, std::string_view data, int mode) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osFailure("создать", p, errno);
  // Created 0600 at most (the umask may narrow it further); the mode asked
  // for is set on the open file, so no other name is ever touched.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return osFailure("сменить права", p, e);
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    ::unlink(p.c_str());
    return osFailure("открыть", p, e);
  }
  bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  int e = errno;
  if (std::fclose(f) != 0 && written) {
    written = false;
    e = errno;
  }
  if (!written) {
    ::unlink(p.c_str());
    return osFailure("записать", p, e);
  }
  return {};
}

}  // namespace brelt::platform
