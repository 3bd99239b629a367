/*
 * Runs the real program as a child process and talks to it over loopback. One half prepares a
 * configuration folder and environment, starts the child with standard output and error sent to
 * files, and polls the error file until the announced address appears; the token is read only
 * then. The two platform versions of start() and Proc sit behind the same calls, so the shared
 * code below them has no platform branches of its own except the kCanSignal checks. The other half
 * is a small HTTP/1.x reader over a bare socket, where a buffer kept per connection carries bytes
 * from one reply to the next.
 */
#include "serve_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "logs/fold.h"
#include "platform/paths.h"
#include "platform/process.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this variable; start() copies the parent's environment
// from it.
extern char** environ;
#endif

namespace brelt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Must match the service's own wording byte for byte, trailing space included, because the address
// is taken from the very next byte.
constexpr std::string_view kAnnounce = "служба брельта: ";
constexpr auto kPollStep = 20ms;

// The size check comes first because std::equal with three iterators would read past the end of a
// shorter `b`. The casts matter too: tolower() on a negative char is undefined, and UTF-8 bytes
// can be negative.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Adds or replaces `name` (case ignored on Windows, where names are so).
void setEnv(EnvList& env, std::string_view name, std::string_view value) {
  for (auto& [n, v] : env) {
#ifdef _WIN32
    bool same = equalFold(n, name);
#else
    bool same = n == name;
#endif
    if (same) {
      // The entry keeps its place and its stored spelling of the name; only the value changes.
      v = value;
      return;
    }
  }
  env.emplace_back(name, value);
}

// The address from the announcement line "служба брельта: <addr> (токен …".
std::optional<std::string> announcedAddr(std::string_view err) {
  size_t at = err.find(kAnnounce);
  if (at == std::string_view::npos) return std::nullopt;
  size_t start = at + kAnnounce.size();
  size_t end = err.find(' ', start);
  if (end == std::string_view::npos || err.find('\n', start) == std::string_view::npos) return std::nullopt;
  return std::string(err.substr(start, end - start));
}

fs::path programPath(const std::string& exe) {
#ifdef _WIN32
  return BuildDir() / (exe + ".exe");
#else
  return BuildDir() / exe;
#endif
}

#ifdef _WIN32
// A Windows path on wine's Z: drive as the Unix path it names.
std::string unixPathOf(const fs::path& p) {
  std::string s = platform::PathToUtf8(p);
  if (s.size() < 2 || (s[0] != 'Z' && s[0] != 'z') || s[1] != ':') return {};
  s.erase(0, 2);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}
#endif

}  // namespace

// ---- UserConfig ----

#ifdef _WIN32
std::string ServeUnavailable() {
  std::string prefix = platform::GetEnv("WINEPREFIX");
  std::string build = unixPathOf(BuildDir());
  // The added "/" makes this a match on whole folder names: with the build in "/w/build", a prefix
  // in "/w/build2/wine" is refused.
  if (prefix.empty() || build.empty() || !prefix.starts_with(build + "/")) {
    return "каталог пользователя под Windows не переназначается; тест идёт только под wine с "
           "WINEPREFIX внутри каталога сборки (так запускает ctest)";
  }
  return {};
}

UserConfig::UserConfig() : unavailable_(ServeUnavailable()) {
  // Leaving root_ empty on this path, and on the one below, is what tells the destructor that
  // there is nothing to remove.
  if (!unavailable_.empty()) return;
  auto roaming = platform::UserConfigDir();
  if (!roaming.has_value()) {
    unavailable_ = "нет каталога пользователя: " + roaming.error().message();
    return;
  }
  root_ = *roaming;
  std::error_code ec;
  // Leftovers of an earlier run would otherwise be read as this run's token or address. A folder
  // that does not exist is not an error for remove_all.
  fs::remove_all(dir(), ec);
}

UserConfig::~UserConfig() {
  // With an empty root, dir() would be the relative path "vpn-brelt", and the removal would hit
  // the current folder.
  if (root_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir(), ec);
}

EnvList UserConfig::env() const { return {}; }
#else
std::string ServeUnavailable() { return {}; }

// Relies on temp_ being declared before root_ in the class: members are initialised in declaration
// order, so the folder exists when its path is copied.
UserConfig::UserConfig() : temp_(std::in_place), root_(temp_->path()) {}

UserConfig::~UserConfig() = default;

EnvList UserConfig::env() const { return {{"XDG_CONFIG_HOME", platform::PathToUtf8(root_)}}; }
#endif

// ---- the child process ----

#ifdef _WIN32
struct ServeProcess::Proc {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  std::optional<int> exitCode;

  ~Proc() {
    if (process) CloseHandle(process);
    if (job) CloseHandle(job);
  }

  // A zero duration only polls. The first exit code seen is kept, so later calls answer without
  // asking the system again; a timeout stores nothing and the wait can be repeated.
  std::optional<int> wait(std::chrono::milliseconds d) {
    if (exitCode) return exitCode;
    if (WaitForSingleObject(process, static_cast<DWORD>(d.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    exitCode = static_cast<int>(code);
    return exitCode;
  }
  void kill() {
    if (exitCode) return;
    // 137 is 128 + 9, the same code the POSIX version reports for a child ended by SIGKILL.
    TerminateProcess(process, 137);
    // INFINITE is the largest DWORD, 4294967295; it passes through milliseconds and back to DWORD
    // unchanged, so this wait has no limit.
    wait(std::chrono::milliseconds(INFINITE));
  }
  // Answering false sends Stop() down its Kill() path.
  bool signal(int) { return false; }
};

namespace {

HANDLE openInheritable(const fs::path& p, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // The sharing flags let the test read the error file while the child still holds it open for
  // writing.
  HANDLE h = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Failure becomes null so that callers can test a handle for truth; INVALID_HANDLE_VALUE is not
  // zero and would pass such a test.
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// The parent's environment with `env` laid over it, as a Windows block.
std::wstring environmentBlock(const EnvList& env) {
  EnvList all;
  wchar_t* base = GetEnvironmentStringsW();
  // The block is a run of zero-terminated strings closed by an empty one, so each step skips the
  // text and its terminator and the loop stops at the empty string.
  for (const wchar_t* p = base; p && *p; p += wcslen(p) + 1) {
    std::string entry = platform::PathToUtf8(fs::path(p));
    size_t eq = entry.find('=', 1);  // "=C:=C:\..." entries start with '='
    if (eq == std::string::npos) continue;
    all.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  if (base) FreeEnvironmentStringsW(base);
  for (const auto& [n, v] : env) setEnv(all, n, v);
  std::wstring block;
  for (const auto& [n, v] : all) {
    block += platform::Utf8ToPath(n + "=" + v).native();
    block.push_back(L'\0');
  }
  // The second zero in a row marks the end of the whole block; without it CreateProcessW would
  // read on past the buffer.
  block.push_back(L'\0');
  return block;
}

}  // namespace

// On failure it reports a test failure and leaves proc_ null, which the other methods check before
// they use the child. The child is created suspended, put in its job and only then resumed.
void ServeProcess::start(const ServeOptions& opts) {
  std::vector<std::string> args = {"serve"};
  if (!opts.profile.empty()) args.push_back(opts.profile);
  fs::path program = programPath(opts.exe);
  // Kept in a variable because CreateProcessW needs a writable command line buffer.
  std::wstring cmdline = platform::Utf8ToPath(platform::BuildWindowsCommandLine(platform::PathToUtf8(program), args))
                             .native();
  std::wstring env = environmentBlock(environment(opts));

  HANDLE in = openInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = openInheritable(files_.path() / "stdout", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = openInheritable(StderrPath(), GENERIC_WRITE, CREATE_ALWAYS);
  // Inheritance has to be switched on for the standard handles to reach the child. The attribute
  // list narrows it to these three, so other inheritable handles of the test process stay out.
  HANDLE inherit[] = {in, out, err};
  SIZE_T attrSize = 0;
  // This first call only reports the needed size in attrSize; the second one, on the real buffer,
  // initialises the list.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  // The list keeps a pointer to `inherit` and not a copy, so the array has to outlive
  // DeleteProcThreadAttributeList.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  BOOL ok = in && out && err &&
            CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, env.data(), nullptr,
                           &si.StartupInfo, &pi);
  // Taken before the cleanup calls, which may overwrite the thread's last error.
  DWORD lastErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : inherit) {
    if (h) CloseHandle(h);
  }
  if (!ok) {
    ADD_FAILURE() << "не запустился " << platform::PathToUtf8(program) << ": код " << lastErr;
    return;
  }
  proc_ = std::make_unique<Proc>();
  proc_->process = pi.hProcess;
  // A job that ends the child with this test process, should the test die first.
  proc_->job = CreateJobObjectW(nullptr, nullptr);
  if (proc_->job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(proc_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    AssignProcessToJobObject(proc_->job, pi.hProcess);
  }
  // Resumed only after the job is assigned, so the child cannot start processes of its own outside
  // the job.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
}
#else
struct ServeProcess::Proc {
  pid_t pid = -1;
  std::optional<int> exitCode;

  // Once waitpid has collected the child, its pid may be given to another process. The stored code
  // therefore guards all later calls here, in kill() and in signal().
  std::optional<int> reap(int options) {
    if (exitCode) return exitCode;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a child that still runs gives 0, which ends up here as "no code yet".
    if (r != pid) return std::nullopt;
    // An exit with 3 gives 3; an end by SIGTERM (15) gives 128 + 15 = 143.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitCode;
  }
  std::optional<int> wait(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      // Looked at before the deadline, so wait(0ms) still makes one real check.
      if (auto code = reap(WNOHANG)) return code;
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void kill() {
    if (exitCode) return;
    ::kill(pid, SIGKILL);
    // Blocks until the child is collected, so no zombie is left and the exit code is known
    // afterwards.
    reap(0);
  }
  bool signal(int sig) { return !exitCode && ::kill(pid, sig) == 0; }
};

void ServeProcess::start(const ServeOptions& opts) {
  std::string program = platform::PathToUtf8(programPath(opts.exe));
  std::vector<std::string> args = {program, "serve"};
  if (!opts.profile.empty()) args.push_back(opts.profile);
  EnvList env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [n, v] : environment(opts)) setEnv(env, n, v);

  // Everything the child touches between fork and exec is ready beforehand:
  // only async-signal-safe calls happen there.
  std::vector<std::string> envText;
  // Filled completely before any pointer is taken: a growing vector moves its strings, and the
  // text of short ones lives inside the string object. For the same reason `args` and `envText`
  // must not change until after the fork.
  for (const auto& [n, v] : env) envText.push_back(n + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Close-on-exec applies to these descriptors but not to the copies dup2 makes, so the program
  // keeps 0, 1 and 2 while the originals vanish at exec.
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(platform::PathToUtf8(files_.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(platform::PathToUtf8(StderrPath()).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const pid_t parent = getpid();

  pid_t pid = (in < 0 || out < 0 || err < 0) ? -1 : fork();
  if (pid == 0) {
    // The child dies with the thread that started it, so a crashed test
    // leaves no service behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, in which case no death signal would come.
    // A changed parent pid reveals that.
    if (getppid() != parent) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
#ifdef SYS_close_range
    // Closes everything from 3 upwards, including descriptors the test process opened without
    // close-on-exec.
    syscall(SYS_close_range, 3U, ~0U, 0U);
#endif
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent; awaitReady() then sees an exit with code 127.
    _exit(127);
  }
  for (int fd : {in, out, err}) {
    if (fd >= 0) close(fd);
  }
  if (pid < 0) {
    ADD_FAILURE() << "не запустился " << program << ": " << std::strerror(errno);
    return;
  }
  proc_ = std::make_unique<Proc>();
  proc_->pid = pid;
}
#endif

// ---- ServeProcess ----

ServeProcess::ServeProcess(ServeOptions opts) {
  if (!opts.config) ownConfig_ = std::make_unique<UserConfig>();
  if (!opts.desktop) ownDesktop_ = std::make_unique<FakeDesktop>();
  // Objects passed in through the options are only borrowed and must outlive this one. Both
  // pointers are set before the first return, so the accessors work even when nothing was started.
  config_ = opts.config ? opts.config : ownConfig_.get();
  desktop_ = opts.desktop ? opts.desktop : ownDesktop_.get();
  if (!config_->unavailable().empty()) {
    ADD_FAILURE() << "ServeProcess: " << config_->unavailable();
    return;
  }
  start(opts);
  if (proc_ && opts.awaitReady) awaitReady(opts.startTimeout);
}

// The body runs before any member is destroyed, so the child is dead before its output folder and
// an owned configuration folder are removed.
ServeProcess::~ServeProcess() { Kill(); }

EnvList ServeProcess::environment(const ServeOptions& opts) const {
  // Later layers win: the desktop's variables, then the folder's, then the test's own. start()
  // lays the result over the inherited environment.
  EnvList env;
  for (const auto& [n, v] : desktop_->env()) setEnv(env, n, v);
  for (const auto& [n, v] : config_->env()) setEnv(env, n, v);
  for (const auto& [n, v] : opts.env) setEnv(env, n, v);
  return env;
}

void ServeProcess::awaitReady(std::chrono::seconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (auto addr = announcedAddr(Stderr())) {
      addr_ = *addr;
      // Read only after the announcement, so the service has to have written the token file by the
      // time it prints its address.
      token_ = ReadText(config_->tokenPath());
      ready_ = true;
      return;
    }
    // This wait is also the pause between polls, and it returns early when the child ends.
    if (auto code = proc_->wait(kPollStep)) {
      ADD_FAILURE() << "brelt serve завершился до готовности с кодом " << *code << "; stderr:\n" << Stderr();
      return;
    }
  }
  ADD_FAILURE() << "brelt serve не объявил адрес за " << timeout.count() << " с; stderr:\n" << Stderr();
  Kill();
}

std::string ServeProcess::StderrWith(std::string_view needle, std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The result may lack the needle when the time runs out, so the caller still has to check for
  // it.
  std::string text = Stderr();
  while (text.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    text = Stderr();
  }
  return text;
}

// The zero wait also collects a child that has ended, so a zombie does not count as running.
bool ServeProcess::Running() { return proc_ && !proc_->wait(0ms).has_value(); }

bool ServeProcess::Signal(int sig) { return kCanSignal && proc_ && proc_->signal(sig); }

std::optional<int> ServeProcess::Stop(int sig, std::chrono::milliseconds wait) {
  if (!proc_) return std::nullopt;
  // Also taken when the child was already collected. Kill() then does nothing, and the stored code
  // is still available from Wait().
  if (!kCanSignal || !proc_->signal(sig)) {
    Kill();
    return std::nullopt;
  }
  auto code = proc_->wait(wait);
  if (!code) Kill();
  return code;
}

void ServeProcess::Kill() {
  // proc_ is kept, so calling this twice is harmless and Wait() can still report how the child
  // ended.
  if (proc_) proc_->kill();
}

std::optional<int> ServeProcess::Wait(std::chrono::milliseconds wait) {
  if (!proc_) return std::nullopt;
  return proc_->wait(wait);
}

Result<http::ClientResponse> ServeProcess::Request(std::string_view method, std::string_view target,
                                                   bool withToken) {
  return exchange(method, target, withToken, {});
}

Result<http::ClientResponse> ServeProcess::Send(std::string_view method, std::string_view target, std::string body) {
  return exchange(method, target, true, std::move(body));
}

Result<http::ClientResponse> ServeProcess::exchange(std::string_view method, std::string_view target,
                                                    bool withToken, std::string body) {
  http::Client client(30s);
  http::ClientRequest req;
  req.method = std::string(method);
  // addr_ and token_ are filled by awaitReady(); until ready() is true both are empty.
  req.host = addr_;
  req.target = std::string(target);
  if (withToken) req.headers.Add("Authorization", "Bearer " + token_);
  req.body = std::move(body);
  return client.Do(Context::Background(), req);
}

// ---- raw HTTP ----

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return std::nullopt;
}

namespace {
#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
void closeSocket(SocketHandle s) { closesocket(s); }
#else
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
void closeSocket(SocketHandle s) { close(s); }
#endif
}  // namespace

struct RawConn::Impl {
  SocketHandle sock = kNoSocket;
  std::string buf;  // received and not yet consumed
#ifdef _WIN32
  bool wsa = false;
#endif

  // Waits for more bytes until `until`; false at the end of the stream, on
  // an error or at the deadline.
  bool fill(std::chrono::steady_clock::time_point until) {
    // Cut down to whole milliseconds, so less than one left counts as expired. The check below
    // also keeps a negative number from poll(), which would take it as "wait for ever".
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
#ifdef _WIN32
    WSAPOLLFD p{sock, POLLRDNORM, 0};
    if (WSAPoll(&p, 1, static_cast<INT>(left.count())) <= 0) return false;
#else
    pollfd p{sock, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
#endif
    char chunk[16384];
    auto n = recv(sock, chunk, sizeof chunk, 0);
    // Zero means that the peer closed its side, a negative value an error; callers treat both as
    // no more data.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
};

// Each early return leaves the socket at kNoSocket, which is how ok() learns of the failure.
RawConn::RawConn(std::string_view addr) : impl_(std::make_unique<Impl>()) {
#ifdef _WIN32
  WSADATA data;
  // Winsock counts its startups, so each successful one is matched by one WSACleanup in the
  // destructor.
  impl_->wsa = WSAStartup(MAKEWORD(2, 2), &data) == 0;
#endif
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return;
  std::string host(addr.substr(0, colon));
  int port = std::atoi(std::string(addr.substr(colon + 1)).c_str());
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // Takes dotted IPv4 only and does no name lookup, so "localhost:80" leaves ok() false.
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return;
  SocketHandle s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return;
  if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    closeSocket(s);
    return;
  }
  impl_->sock = s;
}

RawConn::~RawConn() {
  if (impl_->sock != kNoSocket) closeSocket(impl_->sock);
#ifdef _WIN32
  if (impl_->wsa) WSACleanup();
#endif
}

bool RawConn::ok() const { return impl_->sock != kNoSocket; }

int RawConn::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (!ok() || getsockname(impl_->sock, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    int n = send(impl_->sock, bytes.data(), static_cast<int>(bytes.size()), 0);
#else
    // Without MSG_NOSIGNAL, writing to a connection the service has closed would raise SIGPIPE and
    // end the test process; this way it is a plain false.
    ssize_t n = send(impl_->sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
    if (n <= 0) return false;
    // The system may accept only part of the data, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Parses the status line and headers of `head` (without the blank line).
bool parseHead(std::string_view head, RawResponse& r) {
  size_t eol = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, eol));
  // Twelve characters is the shortest line with a full status: in "HTTP/1.1 200" the code takes
  // positions 9 to 11.
  if (!r.statusLine.starts_with("HTTP/1.") || r.statusLine.size() < 12) return false;
  r.status = std::atoi(r.statusLine.substr(9, 3).c_str());
  // The last header has no line break after it, since the caller cut the text there. `eol` is then
  // npos, substr takes the rest, and the loop ends after that line.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

}  // namespace

std::optional<RawResponse> RawConn::ReadResponse(std::chrono::milliseconds timeout, bool head) {
  if (!ok()) return std::nullopt;
  // One deadline covers head and body together, so a slow trickle of bytes cannot stretch the
  // wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string& buf = impl_->buf;
  size_t end;
  // The buffer is searched before reading, so a reply that came along with the previous one is
  // found at once. The search covers the whole buffer because the blank line may be split between
  // two reads.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!impl_->fill(until)) return std::nullopt;
  }
  RawResponse r;
  if (!parseHead(std::string_view(buf).substr(0, end), r)) return std::nullopt;
  buf.erase(0, end + 4);
  // These replies end at the blank line even if they carry a Content-Length; waiting for a body
  // would run into the deadline. An interim 1xx is returned as a reply of its own, and the next
  // call reads the final one.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
  if (auto length = r.header("Content-Length")) {
    size_t want = static_cast<size_t>(std::stoull(*length));
    while (buf.size() < want) {
      if (!impl_->fill(until)) return std::nullopt;
    }
    r.body = buf.substr(0, want);
    // Only this body is removed; further bytes belong to the next reply and wait in the buffer.
    buf.erase(0, want);
    return r;
  }
  while (impl_->fill(until)) {
  }
  r.body = std::move(buf);
  buf.clear();
  return r;
}

std::optional<RawResponse> RawExchange(std::string_view addr, std::string_view request, bool head) {
  RawConn conn(addr);
  // The connection lives only for this call and is closed on return.
  if (!conn.ok() || !conn.Send(request)) return std::nullopt;
  return conn.ReadResponse(std::chrono::seconds(30), head);
}

int64_t EventsOfLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v.has_value() || !v->is_object()) return 1;
  const boost::json::value* fields = v->as_object().if_contains("fields");
  if (fields == nullptr || !fields->is_object()) return 1;
  const boost::json::value* count = fields->as_object().if_contains(logs::kFoldCountKey);
  // The count has to be a JSON string: "5" gives 5, while a bare number 5 falls back to one event,
  // as does a line that is not a JSON object.
  if (count == nullptr || !count->is_string()) return 1;
  return std::stoll(std::string(count->as_string()));
}

}  // namespace brelt::testing
