// Small helpers for the platform tests: a temporary folder removed at the
// end, environment changes undone at the end, and proc_probe's location.
#pragma once

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/paths.h"

namespace brelt::platform::testing {

inline long processId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

class TempFolder {
 public:
  TempFolder() {
    static std::atomic<int> counter{0};
    path_ = TempDir() / ("brelt-platform-test-" + std::to_string(processId()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  std::wstring wname = Utf8ToPath(name).wstring();
  std::wstring wvalue = value ? Utf8ToPath(*value).wstring() : std::wstring();
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
#else
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
#endif
}

// Sets (or with nullopt removes) a variable and restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (auto old = readEnv()) old_ = old;
    setEnv(name_, value);
  }
  ~ScopedEnv() { setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::optional<std::string> readEnv() const {
#ifdef _WIN32
    std::wstring wname = Utf8ToPath(name_).wstring();
    if (GetEnvironmentVariableW(wname.c_str(), nullptr, 0) == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      return std::nullopt;
    }
    return GetEnv(name_);
#else
    const char* v = std::getenv(name_.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
#endif
  }

  std::string name_;
  std::optional<std::string> old_;
};

inline std::string probePath() {
  auto exe = ExecutablePath();
  if (!exe.has_value()) return "proc_probe";
#ifdef _WIN32
  return PathToUtf8(exe->parent_path() / "proc_probe.exe");
#else
  return PathToUtf8(exe->parent_path() / "proc_probe");
#endif
}

}  // namespace brelt::platform::testing
