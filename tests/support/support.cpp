/*
 * Gives tests scratch folders, environment changes that undo themselves, and whole-file reads and
 * writes. TempDir and ScopedEnv act in the constructor and reverse it in the destructor; ScopedEnv
 * goes through LookupEnv and SetEnv, which hide the difference between the Win32 and POSIX
 * environments. SourceDir asks the same environment where the example profile lives.
 */
#include "support/support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#ifdef _WIN32
#include <windows.h>
#include <stdlib.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace brelt::testing {
namespace {

long processId() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

}  // namespace

TempDir::TempDir() {
  // The counter separates folders made by one process, on several threads too; the process id and
  // the random number separate test programs running side by side.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  path_ = platform::TempDir() / ("brelt-test-" + std::to_string(processId()) + "-" + std::to_string(++counter) + "-" +
                                 std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing on a filesystem error, which would
  // end the whole test program.
  std::error_code ec;
  // A test may have taken the folder's own rights away to provoke a failure.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // Both tables: the Win32 one (children, GetEnvironmentVariableW) and the C
  // runtime's (getenv/_wgetenv in this process).
  std::wstring wname = platform::Utf8ToPath(name).wstring();
  std::wstring wvalue = value ? platform::Utf8ToPath(*value).wstring() : std::wstring();
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
  _wputenv_s(wname.c_str(), wvalue.c_str());
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

std::optional<std::string> LookupEnv(const std::string& name) {
#ifdef _WIN32
  std::wstring wname = platform::Utf8ToPath(name).wstring();
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  // The first call returned the size with the terminating null, the second returns the length
  // without it: for "abc" 4 and then 3, so resize drops the null.
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return platform::PathToUtf8(std::filesystem::path(buf));
#else
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

// name_ is declared before old_, so it is already filled when LookupEnv reads it; the old value
// must be taken before SetEnv overwrites it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(LookupEnv(name_)) {
  SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { SetEnv(name_, old_); }

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A read can fail after the open (a /proc file of a process that has just
  // ended answers ESRCH); libstdc++ then throws out of the stream buffer.
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Without the flush a short text could still sit in the buffer, and a full disk would show only
  // in the destructor, after the check.
  out.flush();
  if (!out) ADD_FAILURE() << "файл не записан: " << platform::PathToUtf8(p);
}

std::filesystem::path SourceDir() {
  // A variable that is set but empty counts as not set.
  if (auto dir = LookupEnv("BRELT_SOURCE_DIR"); dir && !dir->empty()) return platform::Utf8ToPath(*dir);
  return platform::Utf8ToPath(BRELT_TEST_SOURCE_DIR);
}

std::filesystem::path ExampleProfilePath() { return SourceDir() / "examples" / "client.json"; }

std::string ExampleProfileText() { return ReadFile(ExampleProfilePath()); }

}  // namespace brelt::testing
