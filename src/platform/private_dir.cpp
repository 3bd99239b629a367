/*
 * Ties a temporary folder's life to its owning object: destruction, or assigning another folder
 * over it, drops the lock and deletes the tree.
 */
#include "platform/private_dir.h"

#include "platform/paths.h"

namespace brelt::platform {

namespace fs = std::filesystem;

PrivateTempDir::PrivateTempDir(fs::path path, LockPtr lock)
    : path_(std::move(path)), lock_(std::move(lock)) {}

// The exchange leaves the source path empty, which Remove takes as nothing to do, so the source's
// destructor cannot delete the moved folder.
PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    (void)Remove();  // the folder this one held is done with
    path_ = std::exchange(other.path_, {});
    lock_ = std::move(other.lock_);
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() { (void)Remove(); }

fs::path PrivateTempDir::file(std::string_view name) const { return path_ / Utf8ToPath(name); }

Result<PrivateTempDir> PrivateTempDir::Create(std::string_view prefix) { return CreateIn(TempDir(), prefix); }

void PrivateTempDir::RemoveAbandoned(std::string_view prefix) { RemoveAbandonedIn(TempDir(), prefix); }

Status PrivateTempDir::Remove() {
  if (path_.empty()) return {};
  // The lock file lies inside; on Windows an open handle would keep it there.
  lock_.reset();
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) return Failf("удалить временный каталог {}: {}", PathToUtf8(path_), ec.message());
  // Cleared only on success: after a failure the path stays, so a later Remove or the destructor
  // tries again.
  path_.clear();
  return {};
}

}  // namespace brelt::platform
