// The POSIX process runner: posix_spawnp, non-blocking pipes and one poll loop
// per Run that feeds standard input, drains both outputs and watches the
// child's exit and the context.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <stop_token>
#include <thread>

#include "platform/process.h"
#include "platform/sys_error.h"

extern char** environ;

namespace brelt::platform {

using internal::ErrnoText;

namespace {

constexpr size_t kChunk = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends close on exec; only the descriptors the spawn actions duplicate
// onto 0..2 reach the child, so concurrent Runs never see each other's pipes.
Result<Pipe> makePipe(std::string_view program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Failf("запуск {}: канал: {}", program, ErrnoText(errno));
  }
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& strs) {
  std::vector<char*> out;
  for (auto& s : strs) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attrs);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

struct ChildEnds {
  int in = -1;  // -1: /dev/null
  int out = -1;
  int err = -1;
};

void configureSpawn(SpawnSetup& s, const ProcessSpec& spec, const ChildEnds& ends) {
  if (ends.in >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, ends.in, 0);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, ends.out, 1);
  posix_spawn_file_actions_adddup2(&s.actions, ends.err, 2);
  // Descriptors other libraries opened without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!spec.workDir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, spec.workDir.c_str());

  // The runner blocks SIGPIPE in its own thread while it feeds the child; the
  // child starts with nothing blocked and the usual signals at their defaults.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&s.attrs, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&s.attrs, &defaults);
  posix_spawnattr_setflags(&s.attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

Error startFailure(const ProcessSpec& spec, int err) {
  if (err == ENOENT && spec.program.find('/') == std::string::npos) {
    return Error::wrap(fmt::format("запуск {}", spec.program), ErrProgramNotFound);
  }
  return Error(fmt::format("запуск {}: {}", spec.program, ErrnoText(err)));
}

// Starts spec.program with its arguments and environment as `setup` says.
Result<pid_t> spawnWith(const ProcessSpec& spec, const SpawnSetup& setup) {
  std::vector<std::string> argStrings;
  argStrings.push_back(spec.program);
  argStrings.insert(argStrings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envStrings = mergedEnvironment(spec.extraEnv);
  std::vector<char*> argv = cStrings(argStrings);
  std::vector<char*> envp = cStrings(envStrings);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attrs, argv.data(), envp.data());
  if (rc != 0) return Fail(startFailure(spec, rc));
  return pid;
}

Result<pid_t> spawnChild(const ProcessSpec& spec, const ChildEnds& ends) {
  SpawnSetup setup;
  configureSpawn(setup, spec, ends);
  return spawnWith(spec, setup);
}

// Keeps SIGPIPE from killing the process when the child closes its standard
// input early: blocked in this thread for the exchange, and a pending one is
// consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    if (!sigismember(&old_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
        timespec zero{};
        sigtimedwait(&pipeSet_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipeSet_;
  sigset_t old_;
};

// The parent's side of one running child.
class Exchange {
 public:
  Exchange(const Context& ctx, const ProcessSpec& spec, pid_t pid)
      : ctx_(ctx), spec_(spec), pid_(pid) {}

  Fd out, err, in, wakeRead;
  ProcessResult result;

  Status run();

 private:
  int pollTimeout(bool tick) const;
  void drain(Fd& fd, std::string& sink);
  void feed();
  bool reapNoHang();
  void killAndReap();
  Status overLimit();
  Status finish();

  const Context& ctx_;
  const ProcessSpec& spec_;
  pid_t pid_;
  Fd pidfd_{static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))};
  size_t written_ = 0;
  bool exited_ = false;
  bool overLimit_ = false;
  int status_ = 0;
};

int Exchange::pollTimeout(bool tick) const {
  // Without a pidfd the child's exit is noticed by polling waitpid.
  int ms = tick ? 10 : -1;
  if (auto left = ctx_.remaining()) {
    auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
    int capped = static_cast<int>(std::min<long long>(leftMs, INT_MAX));
    ms = ms < 0 ? capped : std::min(ms, capped);
  }
  return ms;
}

void Exchange::drain(Fd& fd, std::string& sink) {
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<size_t>(n));
      if (spec_.outputLimit > 0 && sink.size() > spec_.outputLimit) {
        overLimit_ = true;
        return;  // nothing more is read: the child is killed next
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    fd.reset();  // end of stream or a read error: nothing more comes
    return;
  }
}

void Exchange::feed() {
  const std::string& data = *spec_.stdinData;
  while (written_ < data.size()) {
    size_t n = std::min(kChunk, data.size() - written_);
    ssize_t w = ::write(in.get(), data.data() + written_, n);
    if (w > 0) {
      written_ += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) return;
    // EPIPE: the child stopped reading, which is its choice to make.
    break;
  }
  in.reset();
}

bool Exchange::reapNoHang() {
  pid_t r = ::waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) exited_ = true;
  return exited_;
}

void Exchange::killAndReap() {
  if (exited_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
}

Status Exchange::overLimit() {
  killAndReap();
  return Fail(Error::wrap(fmt::format("процесс {}", spec_.program), ErrOutputLimit));
}

Status Exchange::finish() {
  if (WIFEXITED(status_)) {
    result.exitCode = WEXITSTATUS(status_);
    return {};
  }
  if (WIFSIGNALED(status_)) return Failf("процесс {} завершён сигналом {}", spec_.program, WTERMSIG(status_));
  return Failf("процесс {}: неизвестное состояние завершения", spec_.program);
}

Status Exchange::run() {
  while (!exited_) {
    if (ctx_.done()) {
      killAndReap();
      return Fail(Error::wrap(fmt::format("процесс {}", spec_.program), ctx_.err()));
    }
    pollfd fds[5];
    int n = 0;
    auto add = [&](const Fd& fd, short events) {
      if (fd.valid()) fds[n++] = pollfd{fd.get(), events, 0};
      return fd.valid() ? n - 1 : -1;
    };
    int iOut = add(out, POLLIN), iErr = add(err, POLLIN), iIn = add(in, POLLOUT);
    int iPid = add(pidfd_, POLLIN);
    add(wakeRead, POLLIN);
    int rc = ::poll(fds, static_cast<nfds_t>(n), pollTimeout(!pidfd_.valid()));
    if (rc < 0 && errno != EINTR) {
      int e = errno;
      killAndReap();
      return Failf("ожидание процесса {}: {}", spec_.program, ErrnoText(e));
    }
    if (rc > 0 && iOut >= 0 && fds[iOut].revents) drain(out, result.out);
    if (rc > 0 && iErr >= 0 && fds[iErr].revents) drain(err, result.err);
    if (rc > 0 && iIn >= 0 && fds[iIn].revents) feed();
    if (overLimit_) return overLimit();
    if (iPid < 0 || (rc > 0 && fds[iPid].revents)) reapNoHang();
  }
  // Everything the child wrote is in the pipes by now. A background
  // grandchild that inherited them may keep them open for as long as it
  // lives (a browser started by xdg-open), so the end of the streams is not
  // waited for.
  if (out.valid()) drain(out, result.out);
  if (err.valid()) drain(err, result.err);
  in.reset();
  if (overLimit_) return overLimit();
  return finish();
}

}  // namespace

Result<ProcessResult> Run(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.done()) return Fail(Error::wrap(fmt::format("процесс {}", spec.program), ctx.err()));

  BRELT_ASSIGN_OR_RETURN(Pipe outPipe, makePipe(spec.program));
  Pipe errPipe, inPipe;
  if (!spec.combineOutput) {
    BRELT_ASSIGN_OR_RETURN(errPipe, makePipe(spec.program));
  }
  if (spec.stdinData) {
    BRELT_ASSIGN_OR_RETURN(inPipe, makePipe(spec.program));
  }
  BRELT_ASSIGN_OR_RETURN(Pipe wake, makePipe(spec.program));
  setNonBlocking(wake.write.get());

  ChildEnds ends;
  ends.in = inPipe.read.valid() ? inPipe.read.get() : -1;
  ends.out = outPipe.write.get();
  ends.err = spec.combineOutput ? outPipe.write.get() : errPipe.write.get();

  SigpipeGuard sigpipe;
  BRELT_ASSIGN_OR_RETURN(pid_t pid, spawnChild(spec, ends));
  outPipe.write.reset();
  errPipe.write.reset();
  inPipe.read.reset();

  Exchange ex(ctx, spec, pid);
  ex.out = std::move(outPipe.read);
  ex.err = std::move(errPipe.read);
  ex.in = std::move(inPipe.write);
  ex.wakeRead = std::move(wake.read);
  for (Fd* fd : {&ex.out, &ex.err, &ex.in}) {
    if (fd->valid()) setNonBlocking(fd->get());
  }
  if (spec.stdinData && spec.stdinData->empty()) ex.in.reset();

  int wakeFd = wake.write.get();
  std::stop_callback onStop(ctx.stopToken(), [wakeFd] { [[maybe_unused]] auto r = ::write(wakeFd, "x", 1); });
  BRELT_TRY(ex.run());
  return std::move(ex.result);
}

// The child gets a session of its own, so a signal to this process's group
// (Ctrl+C in a terminal) does not reach it; a thread of its own reaps it.
Status Launch(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.done()) return Fail(Error::wrap(fmt::format("процесс {}", spec.program), ctx.err()));
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setflags(&setup.attrs, POSIX_SPAWN_SETSID);
  BRELT_ASSIGN_OR_RETURN(pid_t pid, spawnWith(spec, setup));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace brelt::platform
