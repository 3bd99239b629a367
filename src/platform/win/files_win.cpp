/*
 * Reads, writes, appends, replaces, deletes and locks files through Win32 calls, turning error
 * codes into Russian messages that name the operation and the path. Whole-file replacement goes
 * through a flushed temporary file and a rename, while appends are serialised by a byte-range
 * lock. OutFile and FileLock keep their HANDLE in an Impl whose destructor closes it, so moving
 * the object moves the handle. The unnamed int parameters have no effect here.
 */
#include <windows.h>

#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace brelt::platform {

namespace fs = std::filesystem;

namespace {

// Takes the code as an argument, so callers capture GetLastError() before building the message can
// change it.
std::unexpected<Error> sysFail(std::string_view op, const fs::path& p, DWORD err) {
  return Failf("{} {}: {}", op, PathToUtf8(p), internal::WinErrorText(err));
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (valid()) CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, some other Win32 calls as null; both
  // count as no handle.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now; 0 or the error of a failed close.
  DWORD close() {
    // The member is invalidated before the result is known, so the destructor does not close the
    // handle a second time even when this close fails.
    BOOL ok = CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE));
    return ok ? 0 : GetLastError();
  }

 private:
  HANDLE h_;
};

HANDLE openForWrite(const fs::path& p, DWORD access, DWORD disposition) {
  return CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// 0 or the error of the failed write.
DWORD writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 GiB: 2.5 GiB is
    // written as 1, 1 and 0.5.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), chunk, &done, nullptr)) return GetLastError();
    // Advancing by the count written, not by chunk, lets a short write resume at the right byte.
    data.remove_prefix(done);
  }
  return 0;
}

// Creates the temporary file afresh: CREATE_NEW refuses whatever holds the
// name (a link included) rather than opening it, and the reparse-point flag
// keeps a link from being followed should one still get through.
Status writeTemp(const fs::path& tmp, std::string_view data) {
  FileHandle h(CreateFileW(tmp.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return sysFail("открыть", tmp, GetLastError());
  if (DWORD e = writeAll(h.get(), data)) return sysFail("записать", tmp, e);
  if (!FlushFileBuffers(h.get())) return sysFail("сбросить на диск", tmp, GetLastError());
  // Closed explicitly to report a failed close, and before the caller renames the file: the handle
  // shares reading only, so leaving it open would block the rename.
  if (DWORD e = h.close()) return sysFail("закрыть", tmp, e);
  return {};
}

}  // namespace

Result<std::string> ReadFile(const fs::path& p) {
  FileHandle h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return sysFail("открыть", p, GetLastError());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return sysFail("прочитать", p, GetLastError());
    // A successful read of zero bytes is how a synchronous file handle reports the end.
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Status MakeDirs(const fs::path& dir, int) {
  std::vector<fs::path> missing;
  // Climbs from dir to the nearest existing ancestor. With only C:\a present, C:\a\b\c collects
  // C:\a\b\c and then C:\a\b; the second loop walks the list backwards so that parents are created
  // first.
  for (fs::path cur = dir; !cur.empty(); cur = cur.parent_path()) {
    DWORD attrs = GetFileAttributesW(cur.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return sysFail("создать каталог", cur, ERROR_DIRECTORY);
      break;
    }
    missing.push_back(cur);
    // A root is its own parent, so without this check an absent drive would keep the loop going
    // forever.
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may create the same folder between the attribute check and this call; that
    // counts as success.
    if (!CreateDirectoryW(it->c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return sysFail("создать каталог", *it, GetLastError());
    }
  }
  return {};
}

Status Chmod(const fs::path& p, int) {
  // Permission bits do not exist here; the file must still be there.
  if (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) return sysFail("сменить права", p, GetLastError());
  return {};
}

Status WriteFileAtomic(const fs::path& p, std::string_view data, int) {
  // The suffix is appended to the full name, so settings.json goes through settings.json.tmp in
  // the same folder. MoveFileExW is not given MOVEFILE_COPY_ALLOWED, so it could not move the file
  // across volumes.
  fs::path tmp = p;
  tmp += L".tmp";
  // A killed run's leftover (or a link in its place) loses only its name:
  // DeleteFileW removes a link itself, never its target.
  if (!DeleteFileW(tmp.c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return sysFail("удалить", tmp, e);
  }
  Status written = writeTemp(tmp, data);
  if (written.has_value() && !MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    written = Failf("переименовать {} в {}: {}", PathToUtf8(tmp), PathToUtf8(p), internal::WinErrorText(GetLastError()));
  }
  // The error text is already stored in written, so this cleanup cannot overwrite the code it
  // reports.
  if (!written.has_value()) DeleteFileW(tmp.c_str());
  return written;
}

Status EnsureOwnDir(const fs::path& dir) {
  BRELT_TRY(MakeDirs(dir, 0700));
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return sysFail("проверить каталог", dir, GetLastError());
  // GetFileAttributesW describes a link itself, and a link to a folder carries the directory
  // attribute too. MakeDirs therefore accepts one, and this test is what refuses it.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return internal::DirIsLink(dir);
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return sysFail("создать каталог", dir, ERROR_DIRECTORY);
  return {};
}

// Appenders also take an exclusive lock on one byte far past any real data:
// it never blocks readers, and it keeps records whole where the system does
// not serialise FILE_APPEND_DATA writes itself (wine).
constexpr DWORD kAppendLockOffsetHigh = 0x7FFFFFFF;

Status AppendFile(const fs::path& p, std::string_view data, int) {
  // The record goes out in a single WriteFile call whose length is a DWORD; a larger size would be
  // cut short by the cast below.
  if (data.size() > MAXDWORD) return Failf("дописать {}: слишком большая запись", PathToUtf8(p));
  // Without FILE_WRITE_DATA every write lands at the current end of the file.
  FileHandle h(openForWrite(p, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, OPEN_ALWAYS));
  if (!h.valid()) return sysFail("открыть", p, GetLastError());
  OVERLAPPED lockAt{};
  // Offset stays zero, so the locked byte is at 0x7FFFFFFF00000000. The unlock must name the same
  // position and length.
  lockAt.OffsetHigh = kAppendLockOffsetHigh;
  if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lockAt)) return sysFail("дописать", p, GetLastError());
  DWORD done = 0;
  BOOL ok = ::WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
  // Saved at once, because UnlockFileEx may replace the thread's last error.
  DWORD writeErr = GetLastError();
  UnlockFileEx(h.get(), 0, 1, 0, &lockAt);
  if (!ok) return sysFail("дописать", p, writeErr);
  if (done != data.size()) return Failf("дописать {}: записано {} байт из {}", PathToUtf8(p), done, data.size());
  if (DWORD e = h.close()) return sysFail("закрыть", p, e);
  return {};
}

Status RemoveFile(const fs::path& p) {
  if (!DeleteFileW(p.c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return sysFail("удалить", p, e);
  }
  return {};
}

struct OutFile::Impl {
  fs::path path;
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

OutFile::OutFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutFile::OutFile(OutFile&&) noexcept = default;
OutFile& OutFile::operator=(OutFile&&) noexcept = default;
OutFile::~OutFile() = default;

Result<OutFile> OutFile::Create(const fs::path& p, int) {
  // CREATE_ALWAYS empties an existing file right here, so the old contents are gone even if no
  // Write follows.
  HANDLE h = openForWrite(p, GENERIC_WRITE, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return sysFail("открыть", p, GetLastError());
  auto impl = std::make_unique<Impl>();
  impl->path = p;
  impl->h = h;
  return OutFile(std::move(impl));
}

Status OutFile::Write(std::string_view data) {
  // impl_ is null after a move and the handle is invalid after Close; both are refused here,
  // whereas Close treats them as success.
  if (!impl_ || impl_->h == INVALID_HANDLE_VALUE) return Fail("запись в закрытый файл");
  if (DWORD e = writeAll(impl_->h, data)) return sysFail("записать", impl_->path, e);
  return {};
}

Status OutFile::Close() {
  if (!impl_ || impl_->h == INVALID_HANDLE_VALUE) return {};
  // The handle is given up whatever the outcome, so a failed close is reported once: a second
  // Close returns success and the destructor does nothing.
  if (!CloseHandle(std::exchange(impl_->h, INVALID_HANDLE_VALUE))) return sysFail("закрыть", impl_->path, GetLastError());
  return {};
}

struct FileLock::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    // Closing the handle releases the lock.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;
void FileLock::Release() { impl_.reset(); }

namespace {

// Opens (creating) the lock file and locks its whole range; false when `wait`
// is false and another holder has it.
Result<bool> takeLock(FileLock::Impl& impl, const fs::path& p, bool wait) {
  impl.h = openForWrite(p, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (impl.h == INVALID_HANDLE_VALUE) return sysFail("открыть", p, GetLastError());
  OVERLAPPED ov{};
  // Without LOCKFILE_FAIL_IMMEDIATELY, LockFileEx on this synchronous handle blocks until the
  // other holder lets go.
  DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (LockFileEx(impl.h, flags, 0, MAXDWORD, MAXDWORD, &ov)) return true;
  DWORD err = GetLastError();
  // Only a conflict with another holder becomes false; other failures stay errors. The opened
  // handle remains in impl and is closed when the caller drops it.
  if (!wait && err == ERROR_LOCK_VIOLATION) return false;
  return sysFail("заблокировать", p, err);
}

}  // namespace

Result<FileLock> FileLock::Acquire(const fs::path& p, int) {
  auto impl = std::make_unique<Impl>();
  BRELT_TRY(takeLock(*impl, p, true));
  return FileLock(std::move(impl));
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const fs::path& p, int) {
  auto impl = std::make_unique<Impl>();
  BRELT_ASSIGN_OR_RETURN(bool taken, takeLock(*impl, p, false));
  // An empty optional means somebody else holds the lock, which callers must tell apart from an
  // error Result.
  if (!taken) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(impl)));
}

}  // namespace brelt::platform
