// Stopping `brelt serve`: whatever local clients hold (unfinished bodies,
// with or without the token) and whenever the signal comes after the start,
// the service ends with exit 0 and without its token and address files.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "serve_harness.h"

namespace brelt::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNeedToken = "{\"error\":\"нужен локальный токен\"}\n";

std::string post(std::string_view path, std::string_view extraHeaders, size_t declared, std::string_view sent) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(sent);
}

// Requests without the token are answered from their headers while their
// 1 MiB bodies never come; a route answers a body over its limit without
// reading it; a body the route does want, stalled, cannot hold the stop.
TEST(ServeStopTest, StalledBodiesAreNotWaitedForAndDoNotHoldTheStop) {
  if (!kCanSignal) GTEST_SKIP() << kNoSignalReason;
  ServeProcess srv;
  ASSERT_TRUE(srv.ready());
  const std::string auth = "Authorization: Bearer " + srv.Token() + "\r\n";

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 20; ++i) {
    auto anon = std::make_unique<RawConn>(srv.Addr());
    ASSERT_TRUE(anon->ok());
    ASSERT_TRUE(anon->Send(post("/api/v1/privileged", "", 1 << 20, std::string(16, '{'))));
    auto r = anon->ReadResponse(10s);
    ASSERT_TRUE(r.has_value()) << "отказ без токена ждёт тела";
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, kNeedToken);
    EXPECT_EQ(r->header("Connection"), "close");
    held.push_back(std::move(anon));
  }

  RawConn over(srv.Addr());
  ASSERT_TRUE(over.Send(post("/api/v1/diag/webrtc", auth, 1 << 20, "{")));
  auto tooLong = over.ReadResponse(10s);
  ASSERT_TRUE(tooLong.has_value()) << "тело сверх предела маршрута читается";
  EXPECT_EQ(tooLong->status, 400);
  EXPECT_EQ(tooLong->body, "{\"error\":\"ждали {candidates:[...], stun:bool}\"}\n");

  // Within the route's limit, so the route asks for the rest ("100
  // Continue" goes out only when it does) and waits for it.
  RawConn stalled(srv.Addr());
  ASSERT_TRUE(stalled.Send(post("/api/v1/privileged", auth + "Expect: 100-continue\r\n", 100, "")));
  auto cont = stalled.ReadResponse(10s);
  ASSERT_TRUE(cont.has_value());
  ASSERT_EQ(cont->status, 100);
  ASSERT_TRUE(stalled.Send("{\"op\":"));

  ASSERT_TRUE(srv.Signal(SIGTERM));
  EXPECT_EQ(srv.Wait(30s), 0) << srv.Stderr();
  EXPECT_FALSE(fs::exists(srv.config().tokenPath()));
  EXPECT_FALSE(fs::exists(srv.config().addrPath()));
  EXPECT_NE(srv.Stderr().find("отклонён запрос без валидного токена"), std::string::npos);
}

// The signal comes the moment the token file, or the address file, appears.
TEST(ServeStopTest, SignalAtOnceAfterStartExitsZeroWithBothFilesGone) {
  if (!kCanSignal) GTEST_SKIP() << kNoSignalReason;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE("запуск " + std::to_string(run));
    ServeOptions opts;
    opts.awaitReady = false;
    ServeProcess srv(opts);
    const fs::path watched = run % 2 == 0 ? srv.config().tokenPath() : srv.config().addrPath();
    for (int i = 0; i < 60000 && !fs::exists(watched) && srv.Running(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fs::exists(watched)) << srv.Stderr();
    ASSERT_TRUE(srv.Signal(SIGTERM));
    EXPECT_EQ(srv.Wait(30s), 0) << srv.Stderr();
    EXPECT_FALSE(fs::exists(srv.config().tokenPath()));
    EXPECT_FALSE(fs::exists(srv.config().addrPath()));
  }
}

}  // namespace
}  // namespace brelt::testing
