#include <windows.h>

#include <utility>

#include "platform/paths.h"
#include "platform/sys_error.h"
#include "update/swap_files.h"

namespace brelt::update {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNameTries = 100;
constexpr std::wstring_view kSetAsidePrefix = L".vpn-brelt-old-";
constexpr DWORD kMoveFlags = MOVEFILE_WRITE_THROUGH;

std::unexpected<Error> sysFail(std::string_view op, const fs::path& p, DWORD err) {
  return Failf("{} {}: {}", op, platform::PathToUtf8(p), platform::internal::WinErrorText(err));
}

std::unexpected<Error> renameFail(const fs::path& from, const fs::path& to, DWORD err) {
  return Failf("переименовать {} в {}: {}", platform::PathToUtf8(from), platform::PathToUtf8(to),
               platform::internal::WinErrorText(err));
}

// Deletes a file whatever its read-only attribute; false while it still runs.
bool forceDelete(const fs::path& p) {
  SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(p.c_str()) != 0;
}

}  // namespace

struct NewFile::Impl {
  fs::path path;
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

NewFile::NewFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NewFile::NewFile(NewFile&&) noexcept = default;
NewFile& NewFile::operator=(NewFile&&) noexcept = default;
NewFile::~NewFile() = default;

const fs::path& NewFile::path() const { return impl_->path; }

Result<NewFile> NewFile::CreateUnique(const fs::path& dir, std::string_view prefix) {
  for (int i = 0;; ++i) {
    fs::path p = dir / platform::Utf8ToPath(std::string(prefix) + RandomDecimal());
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto impl = std::make_unique<Impl>();
      impl->path = std::move(p);
      impl->h = h;
      return NewFile(std::move(impl));
    }
    DWORD err = GetLastError();
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || i + 1 >= kMaxNameTries) {
      return sysFail("создать", p, err);
    }
  }
}

Status NewFile::WriteAndSync(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(impl_->h, data.data(), chunk, &done, nullptr)) {
      return sysFail("записать", impl_->path, GetLastError());
    }
    data.remove_prefix(done);
  }
  if (!FlushFileBuffers(impl_->h)) return sysFail("сбросить на диск", impl_->path, GetLastError());
  return Ok();
}

Status NewFile::Close() {
  if (impl_->h == INVALID_HANDLE_VALUE) return Ok();
  if (!CloseHandle(std::exchange(impl_->h, INVALID_HANDLE_VALUE))) {
    return sysFail("закрыть", impl_->path, GetLastError());
  }
  return Ok();
}

Status ReplaceExecutable(const fs::path& from, const fs::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | kMoveFlags)) return Ok();
  DWORD err = GetLastError();
  if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return renameFail(from, to, err);

  // The target is a running program (or otherwise held): Windows lets it be
  // renamed but not replaced. Move it aside, put the new file in its name,
  // and put it back if that fails. Between the two renames the name is
  // empty for a moment; the file set aside is never lost.
  fs::path aside = to.parent_path() / (std::wstring(kSetAsidePrefix) + platform::Utf8ToPath(RandomDecimal()).wstring());
  if (!MoveFileExW(to.c_str(), aside.c_str(), kMoveFlags)) return renameFail(from, to, err);
  if (!MoveFileExW(from.c_str(), to.c_str(), kMoveFlags)) {
    DWORD inErr = GetLastError();
    MoveFileExW(aside.c_str(), to.c_str(), kMoveFlags);
    return renameFail(from, to, inErr);
  }
  forceDelete(aside);  // fails while it runs; RemoveSetAside takes it later
  return Ok();
}

void RemoveSetAside(const fs::path& dir) {
  fs::path pattern = dir / (std::wstring(kSetAsidePrefix) + L"*");
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) forceDelete(dir / found.cFileName);
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

Status ReadChunks(const fs::path& path, const std::function<void(std::string_view)>& sink) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysFail("открыть", path, GetLastError());
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return sysFail("прочитать", path, err);
    }
    if (n == 0) break;
    sink(std::string_view(buf, n));
  }
  CloseHandle(h);
  return Ok();
}

}  // namespace brelt::update
