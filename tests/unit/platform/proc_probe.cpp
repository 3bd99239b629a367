// The child the process-runner tests start. Its arguments are a small script:
//   args A B ...   print every following argument on its own line, then stop
//   out TEXT       TEXT and a newline on standard output
//   err TEXT       TEXT and a newline on standard error
//   env NAME       the variable's value and a newline ("<unset>" when missing)
//   cat            copy standard input to standard output
//   big N          N bytes on each output, alternating in 4 KiB pieces
//   pwd            the current folder
//   sleep MS       sleep
//   exit N         exit with code N
//   signal         (POSIX) end by SIGKILL
//   orphan         start a sleeping child that shares our standard handles,
//                  print its process id and leave it running
//   touch PATH     create the file PATH (UTF-8), written once whole
//   bytes HEX      the bytes HEX on standard output
// On Windows the arguments are read with CommandLineToArgvW so the tests see
// exactly what the system's own parser makes of the command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::vector<std::string> arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string pathText(const std::filesystem::path& p) { return narrow(p.wstring()); }

std::string envValue(const std::string& name) {
  std::wstring wname(name.begin(), name.end());
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "<unset>";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return narrow(value);
}
#else
std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }

std::string pathText(const std::filesystem::path& p) { return p.string(); }

std::string envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "<unset>";
}
#endif

#ifdef _WIN32
long orphan() {
  std::wstring self(MAX_PATH * 4, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring cmd = L"\"" + self + L"\" sleep 600000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}
#else
long orphan() {
  pid_t pid = fork();
  if (pid == 0) {
    sleep(600);
    _exit(0);
  }
  return static_cast<long>(pid);
}
#endif

void put(FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void big(long n) {
  std::string o(4096, 'o'), e(4096, 'e');
  for (long done = 0; done < n; done += 4096) {
    size_t len = static_cast<size_t>(std::min<long>(4096, n - done));
    std::fwrite(o.data(), 1, len, stdout);
    std::fwrite(e.data(), 1, len, stderr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

void cat() {
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
  std::fflush(stdout);
}

// The file appears by a rename, so a test that waits for it never reads it
// half written.
void touch(const std::string& path) {
  std::filesystem::path target(std::u8string(path.begin(), path.end()));
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  if (FILE* f = std::fopen(pathText(tmp).c_str(), "wb")) {
    std::fputs("touched", f);
    std::fclose(f);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args = arguments(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (cmd == "args") {
      for (++i; i < args.size(); ++i) put(stdout, args[i] + "\n");
      return 0;
    }
    if (cmd == "out") put(stdout, next() + "\n");
    else if (cmd == "err") put(stderr, next() + "\n");
    else if (cmd == "env") put(stdout, envValue(next()) + "\n");
    else if (cmd == "cat") cat();
    else if (cmd == "big") big(std::stol(next()));
    else if (cmd == "pwd") put(stdout, pathText(std::filesystem::current_path()) + "\n");
    else if (cmd == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(next())));
    else if (cmd == "exit") return std::stoi(next());
    else if (cmd == "orphan") put(stdout, std::to_string(orphan()) + "\n");
    else if (cmd == "touch") touch(next());
    else if (cmd == "bytes") put(stdout, fromHex(next()));
#ifndef _WIN32
    else if (cmd == "signal") raise(SIGKILL);
#endif
    else {
      put(stderr, "proc_probe: unknown command " + cmd + "\n");
      return 100;
    }
  }
  return 0;
}
