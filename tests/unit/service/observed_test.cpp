// The kept reading of one kind of state: answered at once with its age, read
// again in the background once stale, one reading at a time, and a reading
// that outlives the caller who started it. The reader here holds every
// reading until the test lets it go, so nothing depends on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/json.h"
#include "logs/instant.h"
#include "service/observed.h"

namespace brelt::service {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongEnough = 60s;  // only a broken implementation waits this long

// Reading n answers n * 10, once the test has released it.
class HeldReader {
 public:
  int read(const Context& ctx) {
    std::unique_lock lock(mu_);
    const int n = ++started_;
    contexts_.push_back(ctx);
    cv_.notify_all();
    cv_.wait(lock, ctx.stopToken(), [&] { return released_ >= n; });
    return n * 10;
  }

  bool waitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLongEnough, [&] { return started_ >= n; });
  }

  void release(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }

  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  Context context(int n) {
    std::lock_guard lock(mu_);
    return contexts_.at(n - 1);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int started_ = 0;
  int released_ = 0;
  std::vector<Context> contexts_;
};

class ObservedTest : public ::testing::Test {
 protected:
  ~ObservedTest() override { reader_.release(1000); }

  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now_.load()));
  }
  void advance(std::chrono::steady_clock::duration by) { now_ += by.count(); }

  std::unique_ptr<Observed<int>> make() {
    return std::make_unique<Observed<int>>([this](const Context& ctx) { return reader_.read(ctx); },
                                           [this] { return now(); }, 10min);
  }

  std::atomic<std::chrono::steady_clock::rep> now_{std::chrono::steady_clock::duration(1h).count()};
  HeldReader reader_;
};

TEST_F(ObservedTest, FirstCallerWaitsForTheFirstReadingAndLaterOnesAreAnsweredFromIt) {
  auto obs = make();
  auto first = std::async(std::launch::async, [&] { return obs->Get(Context::Background()); });
  ASSERT_TRUE(reader_.waitStarted(1));
  EXPECT_TRUE(obs->Running());
  advance(2s);  // the reading takes its time; its age counts from its end
  reader_.release(1);
  auto got = first.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 10);
  EXPECT_EQ(got->age, 0s);

  advance(29s);
  for (Want want : {Want::Latest, Want::Fresh}) {
    auto again = obs->Get(Context::Background(), want);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->value, 10);
    EXPECT_EQ(again->age, 29s);
  }
  EXPECT_EQ(reader_.started(), 1) << "a fresh reading is not repeated";
  EXPECT_TRUE(obs->WaitIdle(Context::Background()));
}

TEST_F(ObservedTest, StaleReadingIsAnsweredAtOnceWhileTheNextRunsInTheBackground) {
  auto obs = make();
  reader_.release(1);
  ASSERT_TRUE(obs->Get(Context::Background()).has_value());

  advance(30s);
  auto stale = obs->Get(Context::Background());
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->value, 10);
  EXPECT_EQ(stale->age, 30s);
  ASSERT_TRUE(reader_.waitStarted(2));
  // While it runs, callers keep getting the kept reading, and nobody starts a third.
  auto meanwhile = obs->Get(Context::Background());
  ASSERT_TRUE(meanwhile.has_value());
  EXPECT_EQ(meanwhile->value, 10);

  // A caller that wants it fresh waits for the running one.
  auto fresh = std::async(std::launch::async, [&] { return obs->Get(Context::Background(), Want::Fresh); });
  reader_.release(2);
  auto got = fresh.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 20);
  EXPECT_EQ(got->age, 0s);
  EXPECT_EQ(reader_.started(), 2);
}

TEST_F(ObservedTest, ACallerThatStopsWaitingLeavesTheReadingToTheNext) {
  auto obs = make();
  CancelSource request;
  auto cut = std::async(std::launch::async, [&] { return obs->Get(request.context()); });
  ASSERT_TRUE(reader_.waitStarted(1));
  request.cancel();
  auto gone = cut.get();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), Miss::Cut);

  // The reading goes on under its own context, and the next caller gets it.
  EXPECT_FALSE(reader_.context(1).done());
  EXPECT_TRUE(obs->Running());
  auto next = std::async(std::launch::async, [&] { return obs->Get(Context::Background()); });
  reader_.release(1);
  auto got = next.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 10);
  EXPECT_EQ(reader_.started(), 1);
}

TEST_F(ObservedTest, APassedDeadlineEndsTheWaitButNotTheReading) {
  auto obs = make();
  auto got = obs->Get(Context::Background().withDeadline(std::chrono::steady_clock::now()));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Miss::Cut);
  ASSERT_TRUE(reader_.waitStarted(1));
  // The reading has a deadline of its own, the one the Observed was made with.
  ASSERT_TRUE(reader_.context(1).remaining().has_value());
  EXPECT_GT(*reader_.context(1).remaining(), 5min);
  reader_.release(1);
  EXPECT_TRUE(obs->WaitIdle(Context::Background()));
  EXPECT_EQ(obs->Get(Context::Background())->value, 10);
}

TEST_F(ObservedTest, FreshWithoutSharingIsToldBusyWhileAnotherReadingRuns) {
  auto obs = make();
  auto first = std::async(std::launch::async, [&] { return obs->Get(Context::Background(), Want::Fresh, false); });
  ASSERT_TRUE(reader_.waitStarted(1));
  auto second = obs->Get(Context::Background(), Want::Fresh, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Miss::Busy);
  reader_.release(1);
  EXPECT_EQ(first.get()->value, 10);
  // Fresh now, so the kept run answers without a new one.
  EXPECT_EQ(obs->Get(Context::Background(), Want::Fresh, false)->value, 10);
  EXPECT_EQ(reader_.started(), 1);
}

TEST_F(ObservedTest, RefreshReadsAgainAfterTheRunningReading) {
  auto obs = make();
  reader_.release(1);
  ASSERT_TRUE(obs->Get(Context::Background()).has_value());

  // Something changed while nothing ran: a reading starts at once, and the
  // kept one is no longer fresh, though still the answer of Latest.
  obs->Refresh();
  ASSERT_TRUE(reader_.waitStarted(2));
  EXPECT_EQ(obs->Get(Context::Background())->value, 10);

  // Changed again while reading 2 runs: that reading may have missed it, so a
  // fresh caller waits for reading 3.
  obs->Refresh();
  auto fresh = std::async(std::launch::async, [&] { return obs->Get(Context::Background(), Want::Fresh); });
  reader_.release(2);
  ASSERT_TRUE(reader_.waitStarted(3));
  reader_.release(3);
  auto got = fresh.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 30);
  EXPECT_TRUE(obs->WaitIdle(Context::Background()));
  EXPECT_EQ(reader_.started(), 3);
}

TEST_F(ObservedTest, DestroyingStopsTheRunningReadingAndWaitsForIt) {
  auto obs = make();
  obs->Begin(Want::Latest);
  ASSERT_TRUE(reader_.waitStarted(1));
  Context reading = reader_.context(1);
  obs.reset();  // returns only because the held reading saw its stop
  EXPECT_TRUE(reading.stopRequested());
}

TEST(WriteAge, MembersAgreeAndCountWholeSeconds) {
  json::Writer w;
  w.beginObject();
  const auto before = std::chrono::system_clock::now();
  writeAge(w, 90s + 900ms);
  const auto after = std::chrono::system_clock::now();
  w.endObject();
  auto v = json::Parse(w.str());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("age_seconds").as_int64(), 90);
  auto at = logs::Instant::Parse(v->at("observed_at").as_string());
  ASSERT_TRUE(at.has_value()) << at.error().message();
  const auto seen = at->Seconds();
  EXPECT_GE(seen, std::chrono::floor<std::chrono::seconds>(before - 91s));
  EXPECT_LE(seen, after - 90s);
  EXPECT_TRUE(std::string(v->at("observed_at").as_string()).ends_with("Z"));
}

}  // namespace
}  // namespace brelt::service
