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
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      auto impl = std::make_unique<Impl>();
      impl->path = std::move(p);
      impl->fd = fd;
      return NewFile(std::move(impl));
    }
    if (errno != EEXIST || i + 1 >= kMaxNameTries) return sysFail("создать", p, errno);
  }
}

Status NewFile::WriteAndSync(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(impl_->fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysFail("записать", impl_->path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(impl_->fd) != 0) return sysFail("сбросить на диск", impl_->path, errno);
  return Ok();
}

Status NewFile::Close() {
  if (impl_->fd < 0) return Ok();
  if (::close(std::exchange(impl_->fd, -1)) != 0) return sysFail("закрыть", impl_->path, errno);
  return Ok();
}

Status ReplaceExecutable(const fs::path& from, const fs::path& to) {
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

// A running executable can be renamed over here; nothing is ever set aside.
void RemoveSetAside(const fs::path&) {}

Status ReadChunks(const fs::path& path, const std::function<void(std::string_view)>& sink) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysFail("открыть", path, errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysFail("прочитать", path, err);
    }
    if (n == 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return Ok();
}

}  // namespace brelt::update
