#include <windows.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/paths.h"
#include "platform/sys_error.h"
#include "update/swap_files.h"

namespace brelt::update {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxNameTries = 100;
constexpr DWORD kMoveFlags = MOVEFILE_WRITE_THROUGH;

std::unexpected<Error> sysFail(std::string_view op, const fs::path& p, DWORD err) {
  return Failf("{} {}: {}", op, platform::PathToUtf8(p), platform::internal::WinErrorText(err));
}

std::unexpected<Error> renameFail(const fs::path& from, const fs::path& to, DWORD err) {
  return Failf("переименовать {} в {}: {}", platform::PathToUtf8(from), platform::PathToUtf8(to),
               platform::internal::WinErrorText(err));
}

// "\\?\C:\..." as "C:\..." and "\\?\UNC\server\..." as "\\server\...": the
// form the rest of the program prints and compares.
std::wstring withoutLongPrefix(std::wstring name) {
  constexpr std::wstring_view kLong = L"\\\\?\\", kUnc = L"\\\\?\\UNC\\";
  if (name.starts_with(kUnc)) return L"\\\\" + name.substr(kUnc.size());
  if (name.starts_with(kLong)) return name.substr(kLong.size());
  return name;
}

// Deletes a file whatever its read-only attribute; false while it still runs.
bool forceDelete(const fs::path& p) {
  SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(p.c_str()) != 0;
}

}  // namespace

struct InFile::Impl {
  fs::path path;
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

InFile::InFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InFile::InFile(InFile&&) noexcept = default;
InFile& InFile::operator=(InFile&&) noexcept = default;
InFile::~InFile() = default;

const fs::path& InFile::path() const { return impl_->path; }

Result<InFile> InFile::Open(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysFail("открыть", path, GetLastError());
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->h = h;
  return InFile(std::move(impl));
}

Result<size_t> InFile::Read(std::span<char> buf) {
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(impl_->h, buf.data(), want, &n, nullptr)) return sysFail("прочитать", impl_->path, GetLastError());
  return static_cast<size_t>(n);
}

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

Status NewFile::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!::WriteFile(impl_->h, data.data(), chunk, &done, nullptr)) {
      return sysFail("записать", impl_->path, GetLastError());
    }
    data.remove_prefix(done);
  }
  return Ok();
}

Status NewFile::Sync() {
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
  fs::path aside = to.parent_path() / platform::Utf8ToPath(std::string(kSetAsidePrefix) + RandomDecimal());
  if (!MoveFileExW(to.c_str(), aside.c_str(), kMoveFlags)) return renameFail(from, to, err);
  if (!MoveFileExW(from.c_str(), to.c_str(), kMoveFlags)) {
    DWORD inErr = GetLastError();
    MoveFileExW(aside.c_str(), to.c_str(), kMoveFlags);
    return renameFail(from, to, inErr);
  }
  forceDelete(aside);  // fails while it runs; RemoveLeftovers takes it later
  return Ok();
}

Result<fs::path> ResolveLink(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return path;
  // The handle is opened through the link, so its final name is the file
  // the link leads to, however many links lie on the way.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return sysFail("пройти по ссылке", path, GetLastError());
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED);
    if (n == 0) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return sysFail("пройти по ссылке", path, err);
    }
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n);
  }
  CloseHandle(h);
  return fs::path(withoutLongPrefix(std::move(name)));
}

void RemoveLeftovers(const fs::path& dir, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    fs::path pattern = dir / (platform::Utf8ToPath(prefix).wstring() + L"*");
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) continue;
    do {
      // A link is removed as itself; what it leads to is never touched.
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) forceDelete(dir / found.cFileName);
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
}

}  // namespace brelt::update
