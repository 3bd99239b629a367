#include <windows.h>
#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/private_dir.h"
#include "platform/sys_error.h"
#include "platform/win/wide.h"

namespace brelt::platform {

namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kLockName = L".lock";
constexpr int kNameAttempts = 16;

std::unexpected<Error> osFailure(std::string_view op, const fs::path& p, DWORD err) {
  return Failf("{} {}: {}", op, PathToUtf8(p), internal::WinErrorText(err));
}

// 12 random hexadecimal digits from the system's generator: this layer sits
// below the program's own crypto, and the name only has to be unguessable.
Result<std::wstring> randomSuffix() {
  unsigned char raw[6];
  NTSTATUS st = BCryptGenRandom(nullptr, raw, sizeof raw, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return Failf("временный каталог: нет случайных байтов (0x{:08x})", static_cast<unsigned long>(st));
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

void removeTree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

struct PrivateTempDir::Lock {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Lock() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

void PrivateTempDir::LockRelease::operator()(Lock* lock) const { delete lock; }

Result<PrivateTempDir> PrivateTempDir::CreateIn(const fs::path& parent, std::string_view prefix) {
  std::wstring wprefix = internal::Widen(prefix);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    BRELT_ASSIGN_OR_RETURN(std::wstring suffix, randomSuffix());
    fs::path dir = parent / (wprefix + suffix);
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_ALREADY_EXISTS) continue;
      return osFailure("создать временный каталог", dir, e);
    }
    // The lock file is opened without sharing: while this handle lives,
    // nobody else can open it, which is how RemoveAbandoned tells a living
    // folder from a left-over one.
    LockPtr lock(new Lock());
    fs::path lockPath = dir / kLockName;
    lock->h = CreateFileW(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock->h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      lock.reset();
      removeTree(dir);
      return osFailure("заблокировать", lockPath, e);
    }
    return PrivateTempDir(std::move(dir), std::move(lock));
  }
  return Failf("создать временный каталог в {}: все имена заняты", PathToUtf8(parent));
}

void PrivateTempDir::RemoveAbandonedIn(const fs::path& parent, std::string_view prefix) {
  std::wstring wprefix = internal::Widen(prefix);
  std::vector<fs::path> abandoned;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::wstring name = it->path().filename().wstring();
    if (name.size() <= wprefix.size() || name.compare(0, wprefix.size(), wprefix) != 0) continue;
    DWORD attrs = GetFileAttributesW(it->path().c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    fs::path lockPath = it->path() / kLockName;
    HANDLE h = CreateFileW(lockPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Opened, the lock file has no owner left; a sharing violation means its
    // owner still runs; a folder without one is being made right now.
    if (h == INVALID_HANDLE_VALUE) continue;
    CloseHandle(h);
    abandoned.push_back(it->path());
  }
  for (const fs::path& dir : abandoned) removeTree(dir);
}

Status WriteNewFile(const fs::path& p, std::string_view data, int) {
  // CREATE_NEW fails on any existing name, a link included, so nothing is
  // ever written through one.
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osFailure("создать", p, GetLastError());
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
  std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "wb");
  if (f == nullptr) {
    if (fd >= 0) {
      _close(fd);
    } else {
      CloseHandle(h);
    }
    DeleteFileW(p.c_str());
    return Failf("открыть {}: не удалось связать с потоком", PathToUtf8(p));
  }
  bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0) written = false;
  if (!written) {
    DeleteFileW(p.c_str());
    return Failf("записать {}: запись не удалась", PathToUtf8(p));
  }
  return {};
}

}  // namespace brelt::platform
