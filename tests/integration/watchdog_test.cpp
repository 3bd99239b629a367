// The watchdog of a running `brelt serve` and an administrator's removal of
// the lock: after `brelt unprotect` the service leaves the lock off until it
// is applied again through brelt.
#include <gtest/gtest.h>

#include "harness.h"
#include "serve_harness.h"

namespace brelt::testing {
namespace {

constexpr std::string_view kHeldPass =
    R"({"changed":false,"failed":false,"steps":[{"name":"lock","changed":false,"gated":false},)"
    R"({"name":"tunnel","changed":false,"gated":false}]})"
    "\n";

Result<http::ClientResponse> applyLock(const ServeProcess& srv) {
  http::Client client(std::chrono::seconds(30));
  http::ClientRequest req;
  req.method = "POST";
  req.host = srv.Addr();
  req.target = "/api/v1/privileged";
  req.headers.Add("Authorization", "Bearer " + srv.Token());
  req.body = R"({"op":"apply-lock"})";
  return client.Do(Context::Background(), req);
}

TEST(WatchdogServeTest, AdministratorsRemovalHoldsUntilTheLockIsAppliedAgain) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  FakeDesktop desk;
  desk.setElevated(true);
  ServeOptions opts;
  opts.desktop = &desk;
  ServeProcess srv(opts);
  ASSERT_TRUE(srv.ready()) << srv.Stderr();

  Outcome removed = RunBrelt({"unprotect"}, desk.env());
  ASSERT_EQ(removed.code, 0) << removed.err;
  ASSERT_FALSE(desk.lockOn());

  // A pass on demand is the watchdog's own pass: the lock stays off.
  auto held = srv.Request("POST", "/api/v1/heal");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  EXPECT_EQ(held->status, 200);
  EXPECT_EQ(held->body, kHeldPass);
  EXPECT_FALSE(desk.lockOn());
  const std::string err = srv.StderrWith("сторож: замок снят администратором (brelt unprotect)");
  EXPECT_NE(err.find("сторож: замок снят администратором (brelt unprotect)"), std::string::npos) << err;

  auto applied = applyLock(srv);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_EQ(applied->status, 200) << applied->body;
  EXPECT_TRUE(desk.lockOn());
  EXPECT_FALSE(std::filesystem::exists(desk.removalMark()));

  // The hold is over: a lock that goes missing now is put back.
  desk.setLock(false);
  auto repaired = srv.Request("POST", "/api/v1/heal");
  ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
  EXPECT_EQ(repaired->status, 200);
  EXPECT_TRUE(desk.lockOn()) << repaired->body;
}

}  // namespace
}  // namespace brelt::testing
