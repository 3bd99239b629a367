/*
 * Derives the folders from environment variables and the executable's path from /proc, reading
 * them anew on each call.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"
#include "platform/sys_error.h"

namespace brelt::platform {

namespace fs = std::filesystem;

Result<fs::path> UserConfigDir() {
  std::string xdg = GetEnv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an unset one, so the result doesn't depend on the
  // working directory.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  std::string home = GetEnv("HOME");
  if (home.empty()) return Fail("не удалось определить каталог конфигурации пользователя");
  return fs::path(home) / ".config";
}

Result<fs::path> BreltConfigDir() {
  BRELT_ASSIGN_OR_RETURN(fs::path base, UserConfigDir());
  return base / "vpn-brelt";
}

Result<fs::path> ExecutablePath() {
  std::error_code ec;
  // Linux appends " (deleted)" to this link's target once the running file has been unlinked.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("путь к исполняемому файлу: {}", internal::ErrnoText(ec.value()));
  return p;
}

fs::path TempDir() {
  std::string tmp = GetEnv("TMPDIR");
  return tmp.empty() ? fs::path("/tmp") : fs::path(tmp);
}

std::string GetEnv(std::string_view name) {
  // getenv needs a terminating null, which a string_view doesn't promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// POSIX paths are plain bytes, so nothing is converted or validated.
std::string PathToUtf8(const fs::path& p) { return p.string(); }

fs::path Utf8ToPath(std::string_view s) { return fs::path(std::string(s)); }

}  // namespace brelt::platform
