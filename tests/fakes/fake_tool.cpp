// Stand-in for the Windows tools powershell.exe, schtasks.exe, tasklist.exe
// and rundll32.exe: one program, copied under the four names, which picks its
// behaviour from the base name it was started as. It behaves like the shell
// scripts in bin/ (see common.sh for the state folder's files).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

struct Answer {
  int code = 0;
  std::string out;  // to standard output
  std::string err;  // to standard error
};

const char kMissingTask[] = "ERROR: The system cannot find the file specified.\n";

#ifdef _WIN32
std::string toUtf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

fs::path stateDir() {
  const wchar_t* v = _wgetenv(L"BRELT_FAKE_STATE");
  return v ? fs::path(v) : fs::path();
}

fs::path utf8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
#else
fs::path stateDir() {
  const char* v = std::getenv("BRELT_FAKE_STATE");
  return v ? fs::path(v) : fs::path();
}

fs::path utf8Path(const std::string& s) { return fs::path(s); }
#endif

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "C:\x\powershell.exe" or "powershell" -> "powershell".
std::string toolName(const std::string& argv0) {
  std::string name = argv0.substr(argv0.find_last_of("/\\") + 1);
  name = lower(name);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

std::optional<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

void logCall(const fs::path& state, const std::string& tool, const std::vector<std::string>& args) {
  std::string line = tool;
  for (const std::string& a : args) line += "\t" + a;
  line += "\n";
  std::ofstream out(state / "calls.log", std::ios::binary | std::ios::app);
  out << line;
  out.flush();
}

std::optional<Answer> forced(const fs::path& state, const std::string& tool, const std::string& verb) {
  auto text = readFile(state / ("force-" + tool + "-" + verb));
  if (!text) return std::nullopt;
  size_t nl = text->find('\n');
  Answer a;
  a.code = std::atoi(text->substr(0, nl).c_str());
  a.out = nl == std::string::npos ? "" : text->substr(nl + 1);
  return a;
}

// The value after `flag`, or empty.
std::string after(const std::vector<std::string>& args, const std::string& flag, size_t offset = 1) {
  for (size_t i = 0; i + offset < args.size(); ++i) {
    if (args[i] == flag) return args[i + offset];
  }
  return {};
}

std::string powershellVerb(const std::vector<std::string>& args) { return after(args, "-File", 2); }

Answer powershell(const fs::path& state, const std::vector<std::string>& args) {
  std::string script = after(args, "-File");
  std::string verb = powershellVerb(args);
  if (script.empty() || !fs::is_regular_file(utf8Path(script))) {
    return {64, "",
            "The argument '" + script +
                "' to the -File parameter does not exist. Provide the path to an existing '.ps1' file as an "
                "argument to the -File parameter.\n"};
  }
  // As the host script's $(cat lock): trailing line feeds are not part of the
  // state, so "on\n" written by `echo on >lock` reads as on.
  std::string lock = readFile(state / "lock").value_or("off");
  while (lock.ends_with('\n')) lock.pop_back();
  if (verb == "status") {
    if (lock == "on") return {0, "защита: включена\n", ""};
    return {1, "защита: выключена\n", ""};
  }
  if (verb == "on" || verb == "off") {
    writeFile(state / "lock", verb);
    return {0, "защита: " + verb + "\n", ""};
  }
  return {2, "", "protect.ps1: неизвестная команда '" + verb + "'\n"};
}

std::string schtasksVerb(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  std::string v = lower(args[0]);
  if (!v.empty() && v[0] == '/') v.erase(0, 1);
  return v;
}

Answer schtasks(const fs::path& state, const std::vector<std::string>& args) {
  std::string verb = schtasksVerb(args);
  fs::path task = state / "task";
  if (verb == "create") {
    writeFile(task, after(args, "/TR"));
    return {0, "SUCCESS: The scheduled task \"Corvanta-brelt-watchdog\" has successfully been created.\n", ""};
  }
  if (verb == "delete") {
    std::error_code ec;
    if (!fs::remove(task, ec)) return {1, "", kMissingTask};
    return {0, "SUCCESS: The scheduled task \"Corvanta-brelt-watchdog\" was successfully deleted.\n", ""};
  }
  if (verb == "query") {
    if (!fs::exists(task)) return {1, "", kMissingTask};
    return {0, "Corvanta-brelt-watchdog                  N/A                    Ready\n", ""};
  }
  return {1, "", "ERROR: Invalid argument/option - '" + (args.empty() ? "" : args[0]) + "'.\n"};
}

Answer tasklist(const fs::path& state) {
  if (fs::exists(state / "happ")) return {0, "Happ.exe                      4242 Console                    1     85 432 K\n", ""};
  return {0, "INFO: No tasks are running which match the specified criteria.\n", ""};
}

// rundll32 url.dll,FileProtocolHandler <page>: the browser opener. As
// fake_opened in common.sh, without the modes Windows does not have.
Answer rundll32(const fs::path& state, const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "url.dll,FileProtocolHandler") {
    return {1, "", "rundll32 (подделка): ожидались url.dll,FileProtocolHandler и файл\n"};
  }
  std::error_code ec;
  fs::copy_file(utf8Path(args[1]), state / "opened-page", fs::copy_options::overwrite_existing, ec);
  if (ec) return {1, "", "rundll32 (подделка): файл не прочитан: " + args[1] + "\n"};
  if (!fs::exists(state / "hold-opener")) return {};
  writeFile(state / "opener-started", "");
  for (int waited = 0; waited < 1200 && !fs::exists(state / "release-opener"); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

int run(const std::string& argv0, const std::vector<std::string>& args) {
  std::string tool = toolName(argv0);
  fs::path state = stateDir();
  if (state.empty() || !fs::is_directory(state)) {
    std::fprintf(stderr, "%s (подделка): BRELT_FAKE_STATE не задан или не папка\n", tool.c_str());
    return 2;
  }
  logCall(state, tool, args);

  std::string verb = tool == "powershell" ? powershellVerb(args)
                     : tool == "schtasks" ? schtasksVerb(args)
                     : tool == "rundll32" ? "open"
                                          : "list";
  Answer a;
  if (auto f = forced(state, tool, verb)) {
    a = *f;
  } else if (tool == "powershell") {
    a = powershell(state, args);
  } else if (tool == "schtasks") {
    a = schtasks(state, args);
  } else if (tool == "tasklist") {
    a = tasklist(state);
  } else if (tool == "rundll32") {
    a = rundll32(state, args);
  } else {
    a = {2, "", "неизвестный инструмент: " + tool + "\n"};
  }
  std::fwrite(a.out.data(), 1, a.out.size(), stdout);
  std::fwrite(a.err.data(), 1, a.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return a.code;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(toUtf8(argv[i]));
  return run(toUtf8(argv[0]), args);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(argv[0], args);
}
#endif
