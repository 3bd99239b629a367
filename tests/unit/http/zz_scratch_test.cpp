/*
 * Races a cancel against a blocked wait for seven ways of blocking, to see whether a wakeup gets
 * lost. Each variant gives loop a cancel and a wait closure that share state through a shared_ptr,
 * and loop runs the pair up to 300 times with the wait on its own thread. The outcome goes to
 * stderr, as ok or as the iteration that hung.
 */
#include <gtest/gtest.h>
#include <thread>
#include <future>
#include <condition_variable>
#include <stop_token>
#include "base/context.h"
namespace brelt {
template <class F> void loop(const char* name, F makeWaiter) {
  for (int i = 0; i < 300; ++i) {
    std::function<void()> cancel;
    std::function<bool()> wait;
    makeWaiter(cancel, wait);
    std::promise<void> entered;
    // f is destroyed before entered and wait, and the destructor of a std::async future joins the
    // task, so the captured references stay valid.
    auto f = std::async(std::launch::async, [&] { entered.set_value(); return wait(); });
    entered.get_future().wait();
    // Odd rounds give the waiter a millisecond to block; even rounds cancel at once and may catch
    // it on its way into the wait.
    if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
    if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      fprintf(stderr, "%s: HANG at iteration %d\n", name, i);
      return;
    }
  }
  fprintf(stderr, "%s: ok\n", name);
}
TEST(ZZScratch, Variants) {
  loop("stop_callback only", [](auto& cancel, auto& wait) {
    auto src = std::make_shared<std::stop_source>();
    cancel = [src] { src->request_stop(); };
    wait = [src] {
      std::promise<void> p; auto f = p.get_future();
      // If the stop came first, the constructor runs the callback at once, so p is set either way.
      // cb is destroyed before p and waits for a callback still running elsewhere.
      std::stop_callback cb(src->get_token(), [&p] { p.set_value(); });
      f.wait();
      return false;
    };
  });
  loop("cv_any notify, steady wait_until", [](auto& cancel, auto& wait) {
    struct S { std::mutex mu; std::condition_variable_any cv; bool flag = false; };
    auto s = std::make_shared<S>();
    cancel = [s] { { std::lock_guard lk(s->mu); s->flag = true; } s->cv.notify_all(); };
    wait = [s] {
      std::unique_lock lk(s->mu);
      // The 20 s deadline lies beyond the 5 s loop allows, so a lost wakeup shows as a hang.
      return s->cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return s->flag; });
    };
  });
  loop("cv notify, steady wait_until", [](auto& cancel, auto& wait) {
    struct S { std::mutex mu; std::condition_variable cv; bool flag = false; };
    auto s = std::make_shared<S>();
    cancel = [s] { { std::lock_guard lk(s->mu); s->flag = true; } s->cv.notify_all(); };
    wait = [s] {
      std::unique_lock lk(s->mu);
      return s->cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::seconds(20), [&] { return s->flag; });
    };
  });
  loop("cv_any notify, plain wait", [](auto& cancel, auto& wait) {
    struct S { std::mutex mu; std::condition_variable_any cv; bool flag = false; };
    auto s = std::make_shared<S>();
    cancel = [s] { { std::lock_guard lk(s->mu); s->flag = true; } s->cv.notify_all(); };
    wait = [s] {
      std::unique_lock lk(s->mu);
      s->cv.wait(lk, [&] { return s->flag; });
      return true;
    };
  });
  loop("raw cv_any+stop_token", [](auto& cancel, auto& wait) {
    auto src = std::make_shared<std::stop_source>();
    cancel = [src] { src->request_stop(); };
    wait = [src] {
      std::mutex mu; std::condition_variable_any cv; std::unique_lock lk(mu);
      // The predicate is never true, so only the stop request or the deadline ends this wait.
      return cv.wait_until(lk, src->get_token(), std::chrono::steady_clock::now() + std::chrono::seconds(20), [] { return false; });
    };
  });
  loop("single CancelSource", [](auto& cancel, auto& wait) {
    auto src = std::make_shared<CancelSource>();
    cancel = [src] { src->cancel(); };
    wait = [src] { return src->context().sleepFor(std::chrono::seconds(20)); };
  });
  loop("child CancelSource", [](auto& cancel, auto& wait) {
    auto parent = std::make_shared<CancelSource>();
    auto child = std::make_shared<CancelSource>(parent->context());
    cancel = [parent] { parent->cancel(); };
    wait = [child] { return child->context().sleepFor(std::chrono::seconds(20)); };
  });
}
}
