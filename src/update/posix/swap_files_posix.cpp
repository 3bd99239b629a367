/*
 * Implements the file operations of an executable swap with POSIX calls. InFile and NewFile each
 * own one descriptor through a private Impl that closes it on destruction. For a swap to survive a
 * power cut, content must be written and synced through NewFile before ReplaceExecutable renames
 * it over the target.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/paths.h"
#include "platform/sys_error.h"
#include "update/swap_files.h"

namespace brelt::update {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNameTries = 100;

std::unexpected<Error> sysFail(std::string_view op, const fs::path& p, int err) {
  return Failf("{} {}: {}", op, platform::PathToUtf8(p), platform::internal::ErrnoText(err));
}

}  // namespace

struct InFile::Impl {
  fs::path path;
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

InFile::InFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because unique_ptr needs the complete Impl to destroy it. A moved-from object has
// no Impl and may only be assigned to or destroyed.
InFile::InFile(InFile&&) noexcept = default;
InFile& InFile::operator=(InFile&&) noexcept = default;
InFile::~InFile() = default;

const fs::path& InFile::path() const { return impl_->path; }

Result<InFile> InFile::Open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("открыть", path, errno);
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = fd;
  return InFile(std::move(impl));
}

Result<size_t> InFile::Read(std::span<char> buf) {
  // A signal may interrupt the call, so EINTR tries again. A short count is normal, and 0 means
  // end of file.
  for (;;) {
    ssize_t n = ::read(impl_->fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return sysFail("прочитать", impl_->path, errno);
  }
}

struct NewFile::Impl {
  fs::path path;
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

NewFile::NewFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NewFile::NewFile(NewFile&&) noexcept = default;
NewFile& NewFile::operator=(NewFile&&) noexcept = default;
NewFile::~NewFile() = default;

const fs::path& NewFile::path() const { return impl_->path; }

Result<NewFile> NewFile::CreateUnique(const fs::path& dir, std::string_view prefix) {
  for (int i = 0;; ++i) {
    fs::path p = dir / (std::string(prefix) + RandomDecimal());
    // O_EXCL fails on an existing name, links included, so a file already there is never opened or
    // truncated. Mode 0600 gives no execute right.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      auto impl = std::make_unique<Impl>();
      impl->path = std::move(p);
      impl->fd = fd;
      return NewFile(std::move(impl));
    }
    // Only a taken name is worth another try, and the hundredth such failure is reported.
    if (errno != EEXIST || i + 1 >= kMaxNameTries) return sysFail("создать", p, errno);
  }
}

Status NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("записать", impl_->path, errno);
    // write may take only part: if 4 of 10 bytes go out, the loop continues with the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status NewFile::Sync() {
  if (::fsync(impl_->fd) != 0) return sysFail("сбросить на диск", impl_->path, errno);
  return Ok();
}

Status NewFile::Close() {
  if (impl_->fd < 0) return Ok();
  // The descriptor is marked closed before the outcome is known, so neither a second Close nor the
  // destructor closes a number that may already belong to another file.
  if (::close(std::exchange(impl_->fd, -1)) != 0) return sysFail("закрыть", impl_->path, errno);
  return Ok();
}

Status ReplaceExecutable(const fs::path& from, const fs::path& to) {
  // rename switches the name in one step, but only within one file system; across two it fails.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Failf("переименовать {} в {}: {}", platform::PathToUtf8(from), platform::PathToUtf8(to),
                 platform::internal::ErrnoText(errno));
  }
  // The rename lives in the folder's own data: flush it too, so that after a
  // power cut the name points at the new file. A folder that cannot be
  // flushed does not undo the replacement that already happened.
  fs::path dir = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<fs::path> ResolveLink(const fs::path& path) {
  struct stat st {};
  // A missing path comes back unchanged and is not an error here. Links are followed because
  // renaming onto a link would replace the link, not its file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return sysFail("пройти по ссылке", path, errno);
  fs::path out(real);
  ::free(real);
  return out;
}

// Best effort: failures are ignored. An empty prefix would match every name in the folder, so
// callers must not pass one.
void RemoveLeftovers(const fs::path& dir, std::initializer_list<std::string_view> prefixes) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    for (std::string_view prefix : prefixes) {
      // unlink never follows a link, so a name planted as one removes only itself.
      if (name.starts_with(prefix)) (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace brelt::update
