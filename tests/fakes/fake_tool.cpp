// Stand-in for the Windows tools the seam runs (powershell.exe, schtasks.exe,
// tasklist.exe, taskkill.exe, netsh.exe, rundll32.exe, pktmon.exe), for
// Happ.exe and for the browser opener (rundll32.exe with a page): one
// program, copied under each name, which picks its behaviour from the base
// name it was started as. It behaves like the shell scripts in bin/
// (README.md lists the state folder's files).
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// What a tool's function decides; run() alone prints it and turns code into the exit code.
struct Answer {
  int code = 0;
  std::string out;  // to standard output
  std::string err;  // to standard error
};

const char kMissingTask[] = "ERROR: The system cannot find the file specified.\n";
const char kNoRules[] = "No rules match the specified criteria.\n";
// A section header alone: a capture without packets.
const char kEmptyCapture[] = "\n\r\r\n\034\000\000\000M<+\032\001\000\000\000\377\377\377\377\377\377\377\377\034\000\000\000";

#ifdef _WIN32
// Asks for the needed size first, then converts into a buffer of that size. The length is passed
// explicitly, so no terminator is counted. Empty input returns early because WideCharToMultiByte
// fails on a length of zero.
std::string toUtf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// An unset variable and an empty one look the same to callers.
std::string env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? toUtf8(v) : std::string();
}

fs::path stateDir() {
  const wchar_t* v = _wgetenv(L"BRELT_FAKE_STATE");
  return v ? fs::path(v) : fs::path();
}

// Goes through u8string because on Windows a path built from a plain std::string is read in the
// process's code page, not as UTF-8.
fs::path utf8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

std::string pathText(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path ownDir() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}
// Pastes the L prefix onto the literal, so shared code can write ENV("NAME") on both platforms.
#define ENV(name) env(L##name)
#else
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path stateDir() { return fs::path(env("BRELT_FAKE_STATE")); }
fs::path utf8Path(const std::string& s) { return fs::path(s); }
std::string pathText(const fs::path& p) { return p.string(); }
fs::path ownDir() { return fs::canonical("/proc/self/exe").parent_path(); }
#define ENV(name) env(name)
#endif

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// "C:\x\powershell.exe" or "powershell" -> "powershell"; Happ.exe -> "happ".
std::string toolName(const std::string& argv0) {
  // With no separator find_last_of gives npos, and npos + 1 wraps to 0, so a bare name is kept
  // whole.
  std::string name = argv0.substr(argv0.find_last_of("/\\") + 1);
  name = lower(name);
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// Keeps a file that can't be opened (nullopt) apart from an empty one (""). tasklist and taskkill
// depend on this: no "happ" file means not running, an empty one means running with a default PID.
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

void appendLine(const fs::path& p, const std::string& line) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << line << "\n";
  out.flush();
}

// The tab matters beyond the log: netsh stores its rules in this form and finds a rule's name as
// the text before the first tab.
std::string joined(const std::string& first, const std::vector<std::string>& rest) {
  std::string line = first;
  for (const std::string& a : rest) line += "\t" + a;
  return line;
}

// Lets a test dictate the answer to one verb of one tool. The first line of the file is the exit
// code, the rest goes to standard output: "1\nbusy" in force-schtasks-query makes a query exit
// with 1 and print "busy". A first line that is not a number reads as 0. Without the file the
// result is nullopt and the tool acts normally.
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
  // The bound keeps i + offset inside the list, so a flag given last with no value yields empty.
  // The first occurrence wins, and the comparison is case-sensitive.
  for (size_t i = 0; i + offset < args.size(); ++i) {
    if (args[i] == flag) return args[i + offset];
  }
  return {};
}

// Models the running program as the file "happ" holding its PID; a start while it exists changes
// nothing. The counter in "happ-starts" outlives taskkill, so each new start gets a new PID: 5001
// first, 5002 after a kill and a restart.
void happStart(const fs::path& state) {
  if (fs::exists(state / "happ")) return;
  int starts = std::atoi(readFile(state / "happ-starts").value_or("0").c_str()) + 1;
  writeFile(state / "happ-starts", std::to_string(starts));
  writeFile(state / "happ", std::to_string(5000 + starts));
}

// What one call of a tool is: its verb (for force- files) and its line in
// calls.log.
struct Call {
  std::string verb;
  std::string logLine;
};

// The seam runs PowerShell with "-Command" and a text that starts
// "<# brelt:NAME #>"; NAME "script" runs BRELT_PS_SCRIPT with BRELT_PS_ARG.
struct PowerShellRun {
  std::string name;
  std::string script;
  std::string arg;
  std::string base;  // the script's file name without ".ps1"
};

// Gives nullopt for any command text without the leading mark and its closing " #>"; run() then
// answers with an error. For "<# brelt:network #>" the name is "network". The mark itself does not
// contain " #>", so end is never before mark.size() and the subtraction can't wrap.
std::optional<PowerShellRun> powershellRun(const std::vector<std::string>& args) {
  std::string text = after(args, "-Command");
  const std::string mark = "<# brelt:";
  if (!text.starts_with(mark)) return std::nullopt;
  size_t end = text.find(" #>");
  if (end == std::string::npos) return std::nullopt;
  PowerShellRun r;
  r.name = text.substr(mark.size(), end - mark.size());
  if (r.name == "script") {
    r.script = ENV("BRELT_PS_SCRIPT");
    r.arg = ENV("BRELT_PS_ARG");
    r.base = r.script.substr(r.script.find_last_of("/\\") + 1);
    // "C:\x\protect.ps1" gives "protect", the word that powershell() chooses its answer by and
    // describe() may use as the verb.
    if (r.base.ends_with(".ps1")) r.base.resize(r.base.size() - 4);
  }
  return r;
}

// The "selftest" file picks the outcome and a missing file means green. Exit codes are 0 for
// green, 1 for warn, 2 for red and 3 for premature. An unknown word also exits with 2, but leaves
// standard output empty and writes to standard error.
Answer selftest(const fs::path& state) {
  std::string which = readFile(state / "selftest").value_or("green");
  while (which.ends_with('\n')) which.pop_back();
  if (which == "green") {
    return {0,
            "Самопроверка drumla, режим: online\n[1] Замок\n✅ правила на месте\n[2] Туннель\n✅ туннель поднят\n"
            "ИТОГ: ✅ ВСЁ ЗЕЛЁНОЕ (2 проверок)\n",
            ""};
  }
  if (which == "warn") {
    return {1,
            "Самопроверка drumla, режим: online\n[1] Замок\n✅ правила на месте\n[2] DNS\n"
            "⚠️ часть запросов идёт мимо туннеля\nИТОГ: ⚠️ есть предупреждения (1), красного нет\n",
            ""};
  }
  if (which == "red") {
    return {2,
            "Самопроверка drumla, режим: online\n[1] Замок\n❌ правила не загружены\n[2] DNS\n"
            "⚠️ часть запросов идёт мимо туннеля\nИТОГ: ❌ КРАСНОЕ (красных: 1, предупреждений: 1)\n",
            ""};
  }
  if (which == "premature") {
    return {3, "Самопроверка drumla, режим: offline\n[1] Замок\n⚠️ защита включена — проверка остановлена\n", ""};
  }
  return {2, "", "selftest.ps1 (подделка): неизвестный вывод\n"};
}

// The "lock" file is the whole state, shared between separate runs of the program: on and off
// write it, status reads it. A missing file, or any text other than "on", counts as off, and
// status then exits with 1 instead of 0.
Answer protect(const fs::path& state, const std::string& verb) {
  // As the host script's $(cat lock): trailing line feeds are not part of the
  // state, so "on\n" written by `echo on >lock` reads as on.
  std::string lock = readFile(state / "lock").value_or("off");
  while (lock.ends_with('\n')) lock.pop_back();
  if (verb == "status") {
    std::string report;
    // Only the presence of "lock-report" counts; it puts the detailed lines ahead of the final
    // verdict.
    if (fs::exists(state / "lock-report")) {
      report = lock == "on" ? "флаг: включена\npf: работает\nправила: загружены\n"
                            : "флаг: выключена\npf: работает\nправила: НЕ загружены\n";
      report += "главный набор pf: якорь com.apple/* на месте\n";
    }
    if (lock == "on") return {0, report + "защита: включена\n", ""};
    return {1, report + "защита: выключена\n", ""};
  }
  if (verb == "on" || verb == "off") {
    writeFile(state / "lock", verb);
    return {0, "защита: " + verb + "\n", ""};
  }
  return {2, "", "protect.ps1: неизвестная команда '" + verb + "'\n"};
}

Answer powershell(const fs::path& state, const PowerShellRun& run) {
  if (run.name == "happ-path") {
    // An uninstalled Happ shows as empty output with exit code 0, not as a failure.
    if (fs::exists(state / "happ-uninstalled")) return {0, "", ""};
    return {0, "scheme \"" + pathText(ownDir() / "Happ.exe") + "\" \"%1\"\n", ""};
  }
  if (run.name == "network") {
    return {0, readFile(state / "network").value_or("gateway 192.168.1.1\ndns 192.168.1.1\n"), ""};
  }
  if (run.name != "script") return {2, "", "powershell (подделка): неизвестный скрипт " + run.name + "\n"};
  // The script is never run, but it has to exist, so a wrong path from the caller fails here as an
  // unknown command would in PowerShell.
  if (!fs::is_regular_file(utf8Path(run.script))) {
    return {1, "",
            "& : The term '" + run.script +
                "' is not recognized as the name of a cmdlet, function, script file, or operable program.\n"};
  }
  if (run.base == "selftest") return selftest(state);
  if (run.base == "protect") return protect(state, run.arg);
  return {2, "", "powershell (подделка): неизвестный скрипт " + run.script + "\n"};
}

// "/Create" becomes "create". describe() uses the same function, so the verb in a force- file name
// matches the one handled in schtasks().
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
    // One file stands for the only task: it holds the /TR command line, and its existence is what
    // query and delete test. The task name in the arguments is not looked at, and a second create
    // overwrites the first.
    writeFile(task, after(args, "/TR"));
    return {0, "SUCCESS: The scheduled task \"Corvanta-brelt-watchdog\" has successfully been created.\n", ""};
  }
  if (verb == "delete") {
    std::error_code ec;
    // With ec, remove returns false both when the file is absent and when removal fails, so
    // neither case throws and both report a missing task.
    if (!fs::remove(task, ec)) return {1, "", kMissingTask};
    return {0, "SUCCESS: The scheduled task \"Corvanta-brelt-watchdog\" was successfully deleted.\n", ""};
  }
  if (verb == "query") {
    if (!fs::exists(task)) return {1, "", kMissingTask};
    return {0, "Corvanta-brelt-watchdog                  N/A                    Ready\n", ""};
  }
  return {1, "", "ERROR: Invalid argument/option - '" + (args.empty() ? "" : args[0]) + "'.\n"};
}

Answer tasklist(const fs::path& state, const std::vector<std::string>& args) {
  auto pid = readFile(state / "happ");
  // Nothing running still exits with 0, so callers have to tell the cases apart by the text.
  if (!pid) return {0, "INFO: No tasks are running which match the specified criteria.\n", ""};
  std::string id = pid->empty() ? "4242" : *pid;
  if (after(args, "/FO") == "CSV") return {0, "\"Happ.exe\",\"" + id + "\",\"Console\",\"1\",\"85,432 K\"\n", ""};
  return {0, "Happ.exe                      " + id + " Console                    1     85 432 K\n", ""};
}

Answer taskkill(const fs::path& state) {
  auto pid = readFile(state / "happ");
  if (!pid) return {128, "", "ERROR: The process \"Happ.exe\" not found.\n"};
  // Removes only the PID file; "happ-starts" stays, so that the next start counts on.
  fs::remove(state / "happ");
  return {0, "SUCCESS: The process \"Happ.exe\" with PID " + (pid->empty() ? "4242" : *pid) + " has been terminated.\n",
          ""};
}

// rundll32 url.dll,FileProtocolHandler <link or page>: a happ:// link goes to
// the stand-in Happ; anything else is the browser opener handed the launch
// page, as fake_opened in common.sh, without the modes Windows does not have.
Answer rundll32(const fs::path& state, const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "url.dll,FileProtocolHandler") {
    return {1, "", "rundll32 (подделка): ожидались url.dll,FileProtocolHandler и ссылка или файл\n"};
  }
  const std::string& link = args[1];
  if (!link.starts_with("happ://")) {
    std::error_code ec;
    // The copy keeps the page's content for the test even if the caller deletes the original
    // afterwards. It replaces the page of an earlier call.
    fs::copy_file(utf8Path(link), state / "opened-page", fs::copy_options::overwrite_existing, ec);
    if (ec) return {1, "", "rundll32 (подделка): файл не прочитан: " + link + "\n"};
    if (!fs::exists(state / "hold-opener")) return {};
    // Written after the copy, so a test that sees "opener-started" can already read "opened-page".
    // The loop then holds this process until "release-opener" appears, at most 1200 waits of 100
    // ms, about two minutes, and exits with 0 either way.
    writeFile(state / "opener-started", "");
    for (int waited = 0; waited < 1200 && !fs::exists(state / "release-opener"); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  // The link is recorded even when Happ counts as uninstalled; only the start is skipped then,
  // while the routing and subscription files below are still written.
  appendLine(state / "links", link);
  if (link.starts_with("happ://") && !fs::exists(state / "happ-uninstalled")) happStart(state);
  if (link.starts_with("happ://routing/onadd/")) writeFile(state / "happ-routing", "split");
  if (link == "happ://routing/off") writeFile(state / "happ-routing", "full");
  if (link.starts_with("happ://add/")) writeFile(state / "happ-subscription", link.substr(11));
  return {0, "", ""};
}

// The rules, one line each: the parameters from name= on, tab-separated.
Answer netsh(const fs::path& state, const std::vector<std::string>& args) {
  // The expected form is advfirewall firewall VERB rule name=X and then the parameters, so args[2]
  // and args[4] exist past this check. The name is compared whole, with its "name=" prefix.
  if (args.size() < 5 || args[0] != "advfirewall" || args[1] != "firewall" || args[3] != "rule") {
    return {1, "", "netsh (подделка): неизвестная команда\n"};
  }
  const std::string& verb = args[2];
  const std::string& name = args[4];
  fs::path file = state / "firewall";
  std::vector<std::string> keep, matched;
  std::istringstream lines(readFile(file).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    (line.substr(0, line.find('\t')) == name ? matched : keep).push_back(line);
  }
  // Adding ignores existing matches, so the same name added twice gives two lines; show then
  // prints both and delete removes both.
  if (verb == "add") {
    appendLine(file, joined(name, std::vector<std::string>(args.begin() + 5, args.end())));
    return {0, "Ok.\n", ""};
  }
  if (verb != "show" && verb != "delete") return {1, "", "netsh (подделка): неизвестная команда " + verb + "\n"};
  if (matched.empty()) return {1, "", kNoRules};
  if (verb == "delete") {
    std::string rest;
    for (const std::string& l : keep) rest += l + "\n";
    // Writes back the rules with other names. If none remain the file is left empty, which reads
    // the same as no file.
    writeFile(file, rest);
    return {0, "Ok.\n", ""};
  }
  std::string out;
  for (const std::string& l : matched) out += l + "\n";
  return {0, out, ""};
}

Answer pktmon(const fs::path& state, const std::vector<std::string>& args) {
  std::string verb = args.empty() ? "" : args[0];
  // This file exists while a capture is running and holds the path of its output. A second start,
  // or a stop without a start, is refused with exit code 1.
  fs::path running = state / "pktmon";
  if (verb == "start") {
    if (fs::exists(running)) return {1, "", "Packet Monitor is already running.\n"};
    std::string etl = after(args, "--file-name");
    if (etl.empty()) return {1, "", "pktmon (подделка): нет --file-name\n"};
    writeFile(running, etl);
    writeFile(utf8Path(etl), "etl");
    return {0, "", ""};
  }
  if (verb == "stop") {
    if (!fs::exists(running)) return {1, "", "Packet Monitor is not running.\n"};
    fs::remove(running);
    return {0, "", ""};
  }
  if (verb == "etl2pcap") {
    if (args.size() < 4 || args[2] != "--out") return {1, "", "pktmon (подделка): нет --out\n"};
    if (!fs::is_regular_file(utf8Path(args[1]))) return {1, "", "pktmon (подделка): нет файла " + args[1] + "\n"};
    // A test can supply its own capture in "capture.pcapng". The default is built with an explicit
    // length because the constant contains zero bytes, at which a plain C-string conversion would
    // stop; the - 1 drops the terminator.
    writeFile(utf8Path(args[3]), readFile(state / "capture.pcapng").value_or(std::string(kEmptyCapture, sizeof kEmptyCapture - 1)));
    return {0, "", ""};
  }
  return {1, "", "pktmon (подделка): неизвестная команда " + verb + "\n"};
}

Call describe(const std::string& tool, const std::vector<std::string>& args, const std::optional<PowerShellRun>& ps) {
  if (tool == "powershell") {
    if (!ps) return {"", joined(tool, args)};
    if (ps->name != "script") return {ps->name, joined(tool, {ps->name})};
    std::vector<std::string> shown = {ps->script};
    if (!ps->arg.empty()) shown.push_back(ps->arg);
    return {ps->arg.empty() ? ps->base : ps->arg, joined(tool, shown)};
  }
  std::string verb = tool == "schtasks" ? schtasksVerb(args)
                     : tool == "tasklist" ? "list"
                     : tool == "taskkill" ? "kill"
                     : tool == "rundll32" ? "open"
                     : tool == "happ"     ? "start"
                     : tool == "netsh"    ? (args.size() > 2 ? args[2] : "")
                     : tool == "pktmon"   ? (args.empty() ? "" : args[0])
                                          : "";
  return {verb, joined(tool, args)};
}

// Handles one call in a fixed order: check the state folder, parse, log, look for a forced answer,
// and only then let the tool act.
int run(const std::string& argv0, const std::vector<std::string>& args) {
  std::string tool = toolName(argv0);
  fs::path state = stateDir();
  // Without the folder there is nowhere to log, so this error is visible only on standard error
  // and in exit code 2.
  if (state.empty() || !fs::is_directory(state)) {
    std::fprintf(stderr, "%s (подделка): BRELT_FAKE_STATE не задан или не папка\n", tool.c_str());
    return 2;
  }
  std::optional<PowerShellRun> ps = tool == "powershell" ? powershellRun(args) : std::nullopt;
  Call call = describe(tool, args, ps);
  // Logged before the answer is chosen, so that forced, failing and held calls appear in calls.log
  // too.
  appendLine(state / "calls.log", call.logLine);

  Answer a;
  // A forced answer replaces the tool's action as well as its output: a forced schtasks create
  // leaves no "task" file behind.
  if (auto f = forced(state, tool, call.verb)) {
    a = *f;
  } else if (tool == "powershell") {
    a = ps ? powershell(state, *ps) : Answer{2, "", "powershell (подделка): команда не из брельта\n"};
  } else if (tool == "schtasks") {
    a = schtasks(state, args);
  } else if (tool == "tasklist") {
    a = tasklist(state, args);
  } else if (tool == "taskkill") {
    a = taskkill(state);
  } else if (tool == "rundll32") {
    a = rundll32(state, args);
  } else if (tool == "netsh") {
    a = netsh(state, args);
  } else if (tool == "pktmon") {
    a = pktmon(state, args);
  } else if (tool == "happ") {
    // This process exits at once with 0; "running" lives on only as the "happ" file.
    happStart(state);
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
// The wide entry point receives arguments unharmed by the process's code page; converted to UTF-8,
// they let run() be the same on both platforms.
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
