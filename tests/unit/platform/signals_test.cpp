#include "platform/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#ifndef _WIN32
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
