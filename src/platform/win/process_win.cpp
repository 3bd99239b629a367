// The Windows process runner: CreateProcessW with a quoted command line, named
// pipes whose parent ends are overlapped so one thread can feed standard
// input, drain both outputs and watch the child and the context together.
#include <windows.h>
#include <userenv.h>
#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>

#include "platform/process.h"
#include "platform/sys_error.h"
#include "platform/win/wide.h"

namespace brelt::platform {

using internal::Narrow;
using internal::Widen;
using internal::WinErrorText;

namespace {

constexpr DWORD kChunk = 64 * 1024;
constexpr size_t kMaxCommandLine = 32767;
constexpr int kStartAttempts = 3;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

struct PipeEnds {
  Handle ours;   // overlapped, never inherited
  Handle child;  // synchronous, made inheritable only for the start
};

std::wstring uniquePipeName() {
  static std::atomic<unsigned long long> counter{0};
  return L"\\\\.\\pipe\\brelt-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

// Anonymous pipes cannot be overlapped, so the pair is a one-instance named
// pipe; the child's end is opened right away, which also connects it.
Result<PipeEnds> makePipe(std::string_view program, bool childWrites) {
  std::wstring name = uniquePipeName();
  DWORD openMode = (childWrites ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                   FILE_FLAG_FIRST_PIPE_INSTANCE;
  PipeEnds ends;
  ends.ours = Handle(CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                      kChunk, kChunk, 0, nullptr));
  if (!ends.ours.valid()) return Failf("запуск {}: канал: {}", program, WinErrorText(GetLastError()));
  DWORD access = childWrites ? (GENERIC_WRITE | FILE_READ_ATTRIBUTES) : (GENERIC_READ | FILE_WRITE_ATTRIBUTES);
  ends.child = Handle(CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!ends.child.valid()) return Failf("запуск {}: канал: {}", program, WinErrorText(GetLastError()));
  return ends;
}

Result<Handle> openNul(std::string_view program, DWORD access = GENERIC_READ) {
  Handle h(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!h.valid()) return Failf("запуск {}: NUL: {}", program, WinErrorText(GetLastError()));
  return h;
}

std::wstring_view entryName(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" begin with '='; their name runs to the second one.
  size_t eq = entry.find(L'=', 1);
  return entry.substr(0, eq);
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The parent's environment with `extra` merged over it, sorted by name
// without regard to case as CreateProcessW expects; empty when nothing is
// added, which lets the child inherit the parent's block.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  if (extra.empty()) return {};
  std::vector<std::wstring> extraNames, entries;
  for (const auto& kv : extra) {
    extraNames.push_back(Widen(kv.first));
    entries.push_back(Widen(kv.first + "=" + kv.second));
  }
  wchar_t* parent = GetEnvironmentStringsW();
  for (const wchar_t* e = parent; e && *e; e += wcslen(e) + 1) {
    std::wstring_view entry(e);
    bool replaced = std::any_of(extraNames.begin(), extraNames.end(),
                                [&](const std::wstring& n) { return sameName(entryName(entry), n); });
    if (!replaced) entries.emplace_back(entry);
  }
  if (parent) FreeEnvironmentStringsW(parent);
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring_view na = entryName(a), nb = entryName(b);
    return CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

Error startFailure(const ProcessSpec& spec, DWORD err) {
  bool bare = spec.program.find_first_of("\\/:") == std::string::npos;
  if (bare && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) {
    return Error::wrap(fmt::format("запуск {}", spec.program), ErrProgramNotFound);
  }
  return Error(fmt::format("запуск {}: {}", spec.program, WinErrorText(err)));
}

// A bare program name is looked up in the folders of PATH only (as name.exe
// when it has no extension). CreateProcessW left to search by itself tries
// the executable's folder, the current folder and the system folders first,
// so a planted schtasks.exe beside brelt.exe would run with its rights.
std::wstring resolveProgram(const std::string& program) {
  std::wstring name = Widen(program);
  if (program.find_first_of("\\/:") != std::string::npos) return name;
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  std::wstring file = name.find(L'.') != std::wstring::npos ? name : name + L".exe";
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != L';') continue;
    std::wstring dir = path.substr(start, i - start);
    start = i + 1;
    if (dir.empty()) continue;
    std::wstring candidate = dir + L"\\" + file;
    DWORD attrs = GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return {};
}

bool runsAsSystem() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return false;
  return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, WinLocalSystemSid) != FALSE;
}

// Where a child that asked for the user's session starts: with the token and
// environment of the user at the console when this process is the system
// account, else (no token) as any other child.
struct UserSession {
  Handle token;
  void* environment = nullptr;
  UserSession() = default;
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;
  ~UserSession() {
    if (environment) DestroyEnvironmentBlock(environment);
  }
};

Status enterUserSession(const ProcessSpec& spec, UserSession& session) {
  if (!spec.userSession || !runsAsSystem()) return {};
  DWORD id = WTSGetActiveConsoleSessionId();
  HANDLE raw = nullptr;
  if (id == 0xFFFFFFFF || !WTSQueryUserToken(id, &raw)) {
    return Failf("запуск {}: за компьютером нет вошедшего пользователя, запускать не для кого", spec.program);
  }
  session.token = Handle(raw);
  if (!CreateEnvironmentBlock(&session.environment, session.token.get(), FALSE)) session.environment = nullptr;
  return {};
}

struct StdHandles {
  HANDLE in;
  HANDLE out;
  HANDLE err;
};

// The attribute list naming the only handles the child may inherit.
class InheritList {
 public:
  explicit InheritList(const StdHandles& stdio) : handles_{stdio.in, stdio.out} {
    if (stdio.err != stdio.out) handles_.push_back(stdio.err);
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = GetLastError();
    }
  }
  ~InheritList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  // 0 when the list is ready, else the system's error.
  DWORD error() const { return list_ ? error_ : ERROR_INVALID_PARAMETER; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  const std::vector<HANDLE>& handles() const { return handles_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  DWORD error_ = 0;
};

struct StartRequest {
  std::wstring app;
  std::wstring cmdline;
  std::wstring env;
  std::wstring dir;
};

// The child's handles are made inheritable only while the child is created
// and are named in its handle list, so a Run starting at the same time on
// another thread cannot pass them to its own child; the lock covers systems
// that ignore the list. Returns 0 or the system's error.
DWORD startChild(StartRequest& req, const StdHandles& stdio, const InheritList& inherit, const UserSession& user,
                 PROCESS_INFORMATION& pi) {
  static wchar_t kUserDesktop[] = L"winsta0\\default";
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdio.in;
  si.StartupInfo.hStdOutput = stdio.out;
  si.StartupInfo.hStdError = stdio.err;
  si.lpAttributeList = inherit.get();
  if (user.token.valid()) si.StartupInfo.lpDesktop = kUserDesktop;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;

  static std::mutex inheritMu;
  DWORD err = 0;
  // A child that dies while the system is still setting it up (seen under
  // wine when many processes start at once) never reached its program, so
  // starting it again is safe.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    std::lock_guard lock(inheritMu);
    for (HANDLE h : inherit.handles()) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    void* env = req.env.empty() ? nullptr : req.env.data();
    const wchar_t* dir = req.dir.empty() ? nullptr : req.dir.c_str();
    BOOL ok = user.token.valid()
                  ? CreateProcessAsUserW(user.token.get(), req.app.c_str(), req.cmdline.data(), nullptr, nullptr, TRUE,
                                         flags, user.environment, dir, &si.StartupInfo, &pi)
                  : CreateProcessW(req.app.c_str(), req.cmdline.data(), nullptr, nullptr, TRUE, flags, env, dir,
                                   &si.StartupInfo, &pi);
    err = ok ? 0 : GetLastError();
    for (HANDLE h : inherit.handles()) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (err != ERROR_INTERNAL_ERROR) break;
  }
  return err;
}

Result<PROCESS_INFORMATION> createChild(const ProcessSpec& spec, const StdHandles& stdio) {
  StartRequest req;
  req.cmdline = Widen(BuildWindowsCommandLine(spec.program, spec.args));
  if (req.cmdline.size() >= kMaxCommandLine) return Failf("запуск {}: слишком длинная командная строка", spec.program);
  req.app = resolveProgram(spec.program);
  if (req.app.empty()) return Fail(Error::wrap(fmt::format("запуск {}", spec.program), ErrProgramNotFound));
  req.env = environmentBlock(spec.extraEnv);
  req.dir = Widen(spec.workDir);

  UserSession user;
  BRELT_TRY(enterUserSession(spec, user));
  InheritList inherit(stdio);
  if (DWORD e = inherit.error()) return Failf("запуск {}: {}", spec.program, WinErrorText(e));
  PROCESS_INFORMATION pi{};
  if (DWORD e = startChild(req, stdio, inherit, user, pi)) return Fail(startFailure(spec, e));
  CloseHandle(pi.hThread);
  return pi;
}

// One overlapped transfer on a pipe: a read into `buf` or a write from the
// pending input.
struct Transfer {
  Handle pipe;
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;
  std::vector<char> buf;
};

// The parent's side of one running child.
class Exchange {
 public:
  Exchange(const Context& ctx, const ProcessSpec& spec, Handle process)
      : ctx_(ctx), spec_(spec), process_(std::move(process)) {}
  ~Exchange();

  Transfer out, err, in;
  Handle wake{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ProcessResult result;

  Status run();

 private:
  void startRead(Transfer& t);
  void startWrite();
  void collect(Transfer& t, std::string* sink);
  void drainRest(Transfer& t, std::string& sink);
  void stop(Transfer& t);
  void append(std::string& sink, const char* data, DWORD n);
  DWORD waitTimeout() const;
  void kill();
  Status overLimit();

  const Context& ctx_;
  const ProcessSpec& spec_;
  Handle process_;
  size_t written_ = 0;
  bool exited_ = false;
  bool overLimit_ = false;
};

Exchange::~Exchange() {
  kill();
  // The kernel still owns the buffers of pending transfers; they must end
  // before the memory goes.
  for (Transfer* t : {&out, &err, &in}) stop(*t);
}

void Exchange::kill() {
  if (exited_ || !process_.valid()) return;
  TerminateProcess(process_.get(), 1);
  WaitForSingleObject(process_.get(), INFINITE);
  exited_ = true;
}

Status Exchange::overLimit() {
  kill();
  return Fail(Error::wrap(fmt::format("процесс {}", spec_.program), ErrOutputLimit));
}

void Exchange::startRead(Transfer& t) {
  if (!t.pipe.valid() || t.pending) return;
  t.buf.resize(kChunk);
  t.ov = OVERLAPPED{};
  t.ov.hEvent = t.event.get();
  if (::ReadFile(t.pipe.get(), t.buf.data(), kChunk, nullptr, &t.ov) || GetLastError() == ERROR_IO_PENDING) {
    t.pending = true;
    return;
  }
  t.pipe.reset();  // broken pipe: the child closed its end
}

void Exchange::startWrite() {
  if (!in.pipe.valid() || in.pending) return;
  const std::string& data = *spec_.stdinData;
  if (written_ >= data.size()) {
    in.pipe.reset();  // all given: the child sees the end of its input
    return;
  }
  DWORD n = static_cast<DWORD>(std::min<size_t>(kChunk, data.size() - written_));
  in.ov = OVERLAPPED{};
  in.ov.hEvent = in.event.get();
  if (::WriteFile(in.pipe.get(), data.data() + written_, n, nullptr, &in.ov) || GetLastError() == ERROR_IO_PENDING) {
    in.pending = true;
    return;
  }
  in.pipe.reset();  // the child stopped reading, which is its choice to make
}

void Exchange::append(std::string& sink, const char* data, DWORD n) {
  sink.append(data, n);
  if (spec_.outputLimit > 0 && sink.size() > spec_.outputLimit) overLimit_ = true;
}

// Takes a finished transfer's bytes; a read error or end of stream closes it.
void Exchange::collect(Transfer& t, std::string* sink) {
  if (!t.pending) return;
  DWORD n = 0;
  if (GetOverlappedResult(t.pipe.get(), &t.ov, &n, FALSE)) {
    t.pending = false;
    if (sink) append(*sink, t.buf.data(), n);
    else written_ += n;
    return;
  }
  if (GetLastError() == ERROR_IO_INCOMPLETE) return;
  t.pending = false;
  t.pipe.reset();
}

DWORD Exchange::waitTimeout() const {
  auto left = ctx_.remaining();
  if (!left) return INFINITE;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// What an exited child wrote is already in the pipe: read until the pipe
// holds nothing more, without waiting for the end of the stream, which a
// process that inherited the other end may hold back for as long as it lives.
void Exchange::drainRest(Transfer& t, std::string& sink) {
  while (t.pipe.valid()) {
    if (!t.pending) {
      startRead(t);
      continue;
    }
    DWORD n = 0;
    if (GetOverlappedResult(t.pipe.get(), &t.ov, &n, FALSE)) {
      t.pending = false;
      append(sink, t.buf.data(), n);
      if (overLimit_) return;
      continue;
    }
    if (GetLastError() != ERROR_IO_INCOMPLETE) {
      t.pending = false;
      t.pipe.reset();
      return;
    }
    DWORD available = 0;
    if (PeekNamedPipe(t.pipe.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      if (GetOverlappedResult(t.pipe.get(), &t.ov, &n, TRUE)) append(sink, t.buf.data(), n);
      t.pending = false;
      if (overLimit_) return;
      continue;
    }
    stop(t);
  }
}

void Exchange::stop(Transfer& t) {
  if (t.pending) {
    CancelIoEx(t.pipe.get(), &t.ov);
    DWORD n;
    GetOverlappedResult(t.pipe.get(), &t.ov, &n, TRUE);
    t.pending = false;
  }
  t.pipe.reset();
}

Status Exchange::run() {
  while (!exited_) {
    if (ctx_.done()) {
      kill();
      return Fail(Error::wrap(fmt::format("процесс {}", spec_.program), ctx_.err()));
    }
    startRead(out);
    startRead(err);
    startWrite();
    std::vector<HANDLE> waits{wake.get(), process_.get()};
    for (Transfer* t : {&out, &err, &in}) {
      if (t->pending) waits.push_back(t->event.get());
    }
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, waitTimeout());
    if (r == WAIT_FAILED) {
      DWORD e = GetLastError();
      kill();
      return Failf("ожидание процесса {}: {}", spec_.program, WinErrorText(e));
    }
    collect(out, &result.out);
    collect(err, &result.err);
    collect(in, nullptr);
    if (overLimit_) return overLimit();
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) exited_ = true;
  }
  drainRest(out, result.out);
  if (!overLimit_) drainRest(err, result.err);
  stop(in);
  if (overLimit_) return overLimit();
  DWORD code = 0;
  if (!GetExitCodeProcess(process_.get(), &code)) {
    return Failf("процесс {}: код завершения: {}", spec_.program, WinErrorText(GetLastError()));
  }
  result.exitCode = static_cast<int>(code);
  return {};
}

}  // namespace

Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.done()) return Fail(Error::wrap(fmt::format("процесс {}", spec.program), ctx.err()));

  BRELT_ASSIGN_OR_RETURN(PipeEnds outPipe, makePipe(spec.program, true));
  PipeEnds errPipe, inPipe;
  Handle nul;
  if (!spec.combineOutput) {
    BRELT_ASSIGN_OR_RETURN(errPipe, makePipe(spec.program, true));
  }
  if (spec.stdinData && !spec.stdinData->empty()) {
    BRELT_ASSIGN_OR_RETURN(inPipe, makePipe(spec.program, false));
  } else {
    BRELT_ASSIGN_OR_RETURN(nul, openNul(spec.program));
  }
  StdHandles stdio{inPipe.child.valid() ? inPipe.child.get() : nul.get(), outPipe.child.get(),
                 spec.combineOutput ? outPipe.child.get() : errPipe.child.get()};
  BRELT_ASSIGN_OR_RETURN(PROCESS_INFORMATION pi, createChild(spec, stdio));
  outPipe.child.reset();
  errPipe.child.reset();
  inPipe.child.reset();
  nul.reset();

  Exchange ex(ctx, spec, Handle(pi.hProcess));
  ex.out.pipe = std::move(outPipe.ours);
  ex.err.pipe = std::move(errPipe.ours);
  ex.in.pipe = std::move(inPipe.ours);
  HANDLE wake = ex.wake.get();
  std::stop_callback onStop(ctx.stopToken(), [wake] { SetEvent(wake); });
  BRELT_TRY(ex.run());
  ProcessResult result = std::move(ex.result);
  if (spec.consoleText) {
    // The child got a console of its own (CREATE_NO_WINDOW), which starts in
    // the system's OEM code page whatever this process's console uses.
    result.out = DecodeConsoleText(result.out, GetOEMCP());
    result.err = DecodeConsoleText(result.err, GetOEMCP());
  }
  return result;
}

Status Launch(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.done()) return Fail(Error::wrap(fmt::format("процесс {}", spec.program), ctx.err()));
  BRELT_ASSIGN_OR_RETURN(Handle in, openNul(spec.program));
  BRELT_ASSIGN_OR_RETURN(Handle out, openNul(spec.program, GENERIC_WRITE));
  StdHandles stdio{in.get(), out.get(), out.get()};
  BRELT_ASSIGN_OR_RETURN(PROCESS_INFORMATION pi, createChild(spec, stdio));
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace brelt::platform
