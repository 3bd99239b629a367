#include "platform/signals.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <vector>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace brelt::platform {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
bool handlerIsDefault(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler == SIG_DFL;
}

TEST(SignalCatcherTest, SignalCancelsContextAndProcessSurvives) {
  for (int sig : {SIGTERM, SIGINT}) {
    SignalCatcher catcher;
    EXPECT_FALSE(catcher.context().done());
    ASSERT_EQ(std::raise(sig), 0);
    // The watcher thread cancels soon after; the bound only keeps a broken
    // catcher from hanging the test.
    EXPECT_FALSE(catcher.context().sleepFor(60s));
    EXPECT_TRUE(catcher.context().stopRequested());
    EXPECT_TRUE(catcher.context().err().is(ErrCanceled));
    ASSERT_EQ(std::raise(sig), 0);  // later ones are swallowed
    catcher.Stop();
    EXPECT_TRUE(handlerIsDefault(SIGINT));
    EXPECT_TRUE(handlerIsDefault(SIGTERM));
    catcher.Stop();
  }
}

TEST(SignalCatcherTest, ContextStaysLiveWithoutSignal) {
  SignalCatcher catcher;
  EXPECT_TRUE(catcher.context().sleepFor(50ms));
  EXPECT_FALSE(catcher.context().done());
}
#else
// A console of our own to send the event through; the standard handles stay
// what they were. A console shared with other processes is never used: the
// event would reach them too.
class OwnConsole {
 public:
  OwnConsole() {
    for (DWORD id : kIds) saved_.push_back(GetStdHandle(id));
    created_ = AllocConsole() != FALSE;
    for (size_t i = 0; i < kIds.size(); ++i) SetStdHandle(kIds[i], saved_[i]);
  }
  bool ready() const { return created_; }
  ~OwnConsole() {
    if (created_) FreeConsole();
    for (size_t i = 0; i < kIds.size(); ++i) SetStdHandle(kIds[i], saved_[i]);
  }

 private:
  static constexpr std::array<DWORD, 3> kIds{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  std::vector<HANDLE> saved_;
  bool created_ = false;
};

TEST(SignalCatcherTest, CtrlBreakCancelsContextAndProcessSurvives) {
  OwnConsole console;
  SignalCatcher catcher;
  if (!console.ready() || !GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
    GTEST_SKIP() << "no console of its own to send the event through";
  }
  EXPECT_FALSE(catcher.context().sleepFor(60s));
  EXPECT_TRUE(catcher.context().err().is(ErrCanceled));
  catcher.Stop();
}

TEST(SignalCatcherTest, StopsCleanlyWithoutEvents) {
  SignalCatcher catcher;
  EXPECT_FALSE(catcher.context().done());
  catcher.Stop();
  catcher.Stop();
  EXPECT_FALSE(catcher.context().done());
}
#endif

}  // namespace
}  // namespace brelt::platform
