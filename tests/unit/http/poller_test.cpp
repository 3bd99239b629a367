/*
 * Puts one end of a loopback connection under a poller and checks how each wait ends: ready with
 * the tag given at registration, timed out, or stopped. The fixture makes the poller and a
 * connected pair of sockets before each test; a test registers `near_` where it needs events, then
 * writes to or closes `far_` to cause one. A report is taken once, so the socket must be armed
 * again before it can be reported again.
 */
#include "http/poller.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace brelt::http::detail {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Woken = Poller::Woken;

// Two ends of a loopback TCP connection: the poller watches `near`.
class PollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = Poller::New();
    ASSERT_TRUE(p.has_value()) << p.error().message();
    poller_ = std::move(*p);
    // Port 0 lets the system pick a free port. The connect completes against the listening
    // socket's backlog, so one thread can connect first and accept afterwards.
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    far_.connect(acc.local_endpoint());
    acc.accept(near_);
  }

  Woken wait(std::chrono::milliseconds t, void*& tag) { return poller_->Wait(t, tag); }

  // Must stay above the sockets, which are built on it and have to be destroyed before it.
  asio::io_context io_;
  tcp::socket near_{io_};
  tcp::socket far_{io_};
  std::unique_ptr<Poller> poller_;
  int tag_ = 0;
};

TEST_F(PollerTest, ReportsAReadableSocketOnceUntilArmedAgain) {
  ASSERT_TRUE(poller_->Add(near_.native_handle(), &tag_).has_value());
  void* tag = nullptr;
  EXPECT_EQ(wait(50ms, tag), Woken::kTimedOut) << "nothing to read yet";

  asio::write(far_, asio::buffer("x", 1));
  ASSERT_EQ(wait(5s, tag), Woken::kReady);
  EXPECT_EQ(tag, &tag_);
  // Still readable (nothing was read), but the report was taken.
  EXPECT_EQ(wait(100ms, tag), Woken::kTimedOut);

  tag = nullptr;
  // The byte sent earlier is still unread, so arming alone must bring the report back, without a
  // new write.
  ASSERT_TRUE(poller_->Arm(near_.native_handle(), &tag_).has_value());
  ASSERT_EQ(wait(5s, tag), Woken::kReady);
  EXPECT_EQ(tag, &tag_);
}

TEST_F(PollerTest, ReportsThePeersClose) {
  ASSERT_TRUE(poller_->Add(near_.native_handle(), &tag_).has_value());
  far_.close();
  void* tag = nullptr;
  ASSERT_EQ(wait(5s, tag), Woken::kReady);
  EXPECT_EQ(tag, &tag_);
}

TEST_F(PollerTest, ForgetsARemovedSocket) {
  ASSERT_TRUE(poller_->Add(near_.native_handle(), &tag_).has_value());
  poller_->Remove(near_.native_handle());
  asio::write(far_, asio::buffer("x", 1));
  void* tag = nullptr;
  EXPECT_EQ(wait(200ms, tag), Woken::kTimedOut);
}

TEST_F(PollerTest, StopEndsEveryWaitNowAndLater) {
  std::vector<std::future<Woken>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [this] {
      void* tag = nullptr;
      return poller_->Wait(-1ms, tag);
    }));
  }
  // Gives the waiters time to block, so that Stop meets waits already under way; the wait at the
  // end covers one begun after Stop.
  std::this_thread::sleep_for(50ms);
  poller_->Stop();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(w.get(), Woken::kStopped);
  }
  void* tag = nullptr;
  EXPECT_EQ(wait(-1ms, tag), Woken::kStopped);
}

TEST_F(PollerTest, OneReportWakesOneOfManyWaiters) {
  ASSERT_TRUE(poller_->Add(near_.native_handle(), &tag_).has_value());
  std::vector<std::future<Woken>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [this] {
      void* tag = nullptr;
      // Long enough for every waiter to be waiting on a busy machine.
      return poller_->Wait(2s, tag);
    }));
  }
  asio::write(far_, asio::buffer("x", 1));
  int ready = 0;
  // One waiter takes the report; the other two run out their 2 s and count as 0.
  for (auto& w : waiters) ready += w.get() == Woken::kReady ? 1 : 0;
  EXPECT_EQ(ready, 1);
}

}  // namespace
}  // namespace brelt::http::detail
