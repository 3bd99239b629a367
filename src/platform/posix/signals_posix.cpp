// SIGINT/SIGTERM catching: the handlers only write a byte to a self-pipe; a
// watcher thread turns the first byte into a cancellation.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/signals.h"

namespace brelt::platform {

namespace {

constexpr char kSignalByte = 's';
constexpr char kStopByte = 'q';

// The one process-wide slot a signal handler can reach: the write end of the
// live catcher's pipe (-1 when none).
std::atomic<int> gSignalPipe{-1};

void onSignal(int) {
  int saved = errno;
  int fd = gSignalPipe.load();
  if (fd >= 0) {
    [[maybe_unused]] auto r = ::write(fd, &kSignalByte, 1);
  }
  errno = saved;
}

void installHandler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

struct SignalCatcher::Impl {
  CancelSource source;
  int pipeRead = -1;
  int pipeWrite = -1;
  std::thread watcher;
  bool stopped = false;

  void watch() {
    bool cancelled = false;
    for (;;) {
      char c;
      ssize_t n = ::read(pipeRead, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kStopByte) return;
      if (!cancelled) source.cancel();
      cancelled = true;
    }
  }
};

SignalCatcher::SignalCatcher() : impl_(std::make_unique<Impl>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // without a pipe the default handling stays
  impl_->pipeRead = fds[0];
  impl_->pipeWrite = fds[1];
  // A handler must never block: a full pipe just drops the extra byte.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  gSignalPipe.store(fds[1]);
  impl_->watcher = std::thread([impl = impl_.get()] { impl->watch(); });
  installHandler(SIGINT, onSignal);
  installHandler(SIGTERM, onSignal);
}

SignalCatcher::~SignalCatcher() { Stop(); }

const Context& SignalCatcher::context() const { return impl_->source.context(); }

void SignalCatcher::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (impl_->pipeWrite < 0) return;
  installHandler(SIGINT, SIG_DFL);
  installHandler(SIGTERM, SIG_DFL);
  gSignalPipe.store(-1);
  // The stop byte is written with blocking semantics so it is never lost.
  ::fcntl(impl_->pipeWrite, F_SETFL, ::fcntl(impl_->pipeWrite, F_GETFL) & ~O_NONBLOCK);
  while (::write(impl_->pipeWrite, &kStopByte, 1) < 0 && errno == EINTR) {
  }
  impl_->watcher.join();
  ::close(impl_->pipeRead);
  ::close(impl_->pipeWrite);
}

}  // namespace brelt::platform
