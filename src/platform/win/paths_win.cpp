/*
 * Asks Windows for folders, the program's own path and environment values, keeping no state
 * between calls. Lookups with no substitute return a Result, while TempDir falls back to a fixed
 * folder and GetEnv to an empty string.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/paths.h"
#include "platform/sys_error.h"
#include "platform/win/wide.h"

namespace brelt::platform {

namespace fs = std::filesystem;
using internal::Narrow;
using internal::Widen;

Result<fs::path> UserConfigDir() {
  wchar_t* raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
  fs::path dir;
  if (SUCCEEDED(hr) && raw) dir = fs::path(raw);
  // Must run on failure too, and only after fs::path has copied the text.
  CoTaskMemFree(raw);
  if (dir.empty()) return Fail("не удалось определить каталог конфигурации пользователя");
  return dir;
}

// Only joins the path; the folder may not exist yet.
Result<fs::path> BreltConfigDir() {
  BRELT_ASSIGN_OR_RETURN(fs::path base, UserConfigDir());
  return base / "vpn-brelt";
}

Result<fs::path> ExecutablePath() {
  // The path may be longer than MAX_PATH; grow until it fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Failf("путь к исполняемому файлу: {}", internal::WinErrorText(GetLastError()));
    // A cut-off path returns the full buffer size, so n equal to 260 means retry with 520.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

fs::path TempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // A result above MAX_PATH + 1 is the size needed, and buf holds no path.
  if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
  return fs::path(std::wstring(buf, n));
}

std::string GetEnv(std::string_view name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  // The first call counts the terminator, this one does not: "abc" gives 4, then 3.
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

std::string PathToUtf8(const fs::path& p) { return Narrow(p.native()); }

fs::path Utf8ToPath(std::string_view s) { return fs::path(Widen(s)); }

}  // namespace brelt::platform
