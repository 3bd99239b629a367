// The route table as a whole: every row has a guard, and every row refuses a
// request that lacks it before its handler runs. A row added later without a
// guard (or with one that admits a bare request) fails here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "service/route.h"
#include "service_fixture.h"

namespace brelt::service {
namespace {

using testing::ServiceFixture;

class RouteTableTest : public ServiceFixture {};

TEST_F(RouteTableTest, EveryRouteRefusesARequestWithoutItsGuard) {
  Config cfg = BaseConfig();
  cfg.Command = TestChannel(cfg.Privileged);
  Start(std::move(cfg));
  ASSERT_FALSE(srv_->Routes().empty());
  std::set<std::string> seen;
  for (const Route& r : srv_->Routes()) {
    const std::string row = std::string(r.method) + " " + std::string(r.path);
    SCOPED_TRACE(row + " (" + std::string(GuardName(r.guard)) + ")");
    EXPECT_TRUE(seen.insert(row).second) << "строка таблицы повторяется";
    EXPECT_NE(r.guard, Guard::None);

    // The right Host, a body, and nothing else: no token, cookie, ticket or signature.
    http::Client c(std::chrono::seconds(20));
    http::ClientRequest req;
    req.method = std::string(r.method);
    req.host = srv_->Addr();
    req.target = std::string(r.path);
    req.body = "{}";
    auto res = c.Do(Context::Background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 401) << res->body;
    switch (r.guard) {
      case Guard::Token:
        EXPECT_EQ(res->body, "{\"error\":\"нужен локальный токен\"}\n");
        break;
      case Guard::Envelope:
        EXPECT_EQ(res->body, "{\"error\":\"команда: подпись отсутствует\"}\n");
        break;
      default:
        break;
    }
  }
}

}  // namespace
}  // namespace brelt::service
