// `brelt serve` on the stand-in desktop with the outside web services on
// loopback: the state routes, the self-test and the captive gap answer from
// the desktop seam, and a gap left by an earlier service is closed at start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "harness.h"
#include "serve_harness.h"
#include "support/stand_in_web.h"

namespace brelt::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kSubscription =
    "happ://routing/onadd/eyJOYW1lIjoiQ29ydmFudGEifQ==\n"
    "vless://8f3c2a6e-5b1d-4e7a-9c0f-2d4b6a8e1f35@127.0.0.1:443?security=reality#main\n";

int closedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class SeamServeTest : public ::testing::Test {
 protected:
  void start() {
    WriteText(work_.path() / "vpn.conf", "SERVER_IP=127.0.0.1\nENTRY_PORT=" + std::to_string(closedPort()) + "\n");
    ServeOptions opts;
    opts.desktop = &desk_;
    opts.env = {{"DOZURUVI_CLIENT_CONF", platform::PathToUtf8(work_.path() / "vpn.conf")},
                {"DOZURUVI_IP_ECHO_URL", web_.URL("/ip")},
                {"DOZURUVI_SUB_URL", web_.URL("/sub/0a1b2c/")},
                {"DOZURUVI_CAPTIVE_PROBE_URL", web_.URL("/generate_204")}};
    srv_ = std::make_unique<ServeProcess>(opts);
  }

  std::string get(std::string_view target, int status = 200) {
    auto r = srv_->Request("GET", target);
    if (!r.has_value()) {
      ADD_FAILURE() << target << ": " << r.error().message();
      return {};
    }
    EXPECT_EQ(r->status, status) << target << ": " << r->body;
    return r->body;
  }

  std::string post(std::string_view target, int status) {
    auto r = srv_->Request("POST", target);
    if (!r.has_value()) {
      ADD_FAILURE() << target << ": " << r.error().message();
      return {};
    }
    EXPECT_EQ(r->status, status) << target << ": " << r->body;
    return r->body;
  }

  StandInWeb web_;
  FakeDesktop desk_;
  TempDir work_;
  std::unique_ptr<ServeProcess> srv_;
};

// The window used to be grey here: every route answered 501.
TEST_F(SeamServeTest, StateRoutesAnswerFromTheDesktop) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  web_.Set("/sub/0a1b2c/", 200, std::string(kSubscription));
  desk_.installSelfTest("warn");
  start();
  ASSERT_TRUE(srv_->ready()) << srv_->Stderr();

  std::string status = get("/api/v1/status");
  EXPECT_THAT(status, HasSubstr(R"("protected":true,"lock":true)"));
  // The address echo answers 127.0.0.1, vpn.conf's server: traffic leaves
  // through the client's server.
  EXPECT_THAT(status, HasSubstr(R"("connection":{"connected":true,"external_ip":"127.0.0.1"})"));
  EXPECT_THAT(get("/api/v1/ip"), HasSubstr(R"({"ip":"127.0.0.1",)"));
  EXPECT_THAT(get("/api/v1/key"), HasSubstr(R"("happ_link":"happ://routing/onadd/eyJOYW1lIjoiQ29ydmFudGEifQ==")"));
  EXPECT_THAT(get("/api/v1/selftest"), HasSubstr(R"("verdict":"warn")"));

  // The state routes answer from the latest reading and say how old it is.
  EXPECT_THAT(status, HasSubstr(R"("age_seconds":)"));
}

TEST_F(SeamServeTest, CaptiveGapOpensForThePortalAndClosesWithTheLock) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  // A gap left by a service that died goes when the next one starts.
  WriteText(desk_.state() / "firewall", "name=Corvanta-brelt-gap\tdir=out\tremoteip=198.51.100.9\n");
  // The portal is named by an address of a documentation network: a gap is
  // opened only for a unicast address, never for loopback.
  web_.Set("/generate_204", 302, "", "http://192.0.2.10:8080/login");
  start();
  ASSERT_TRUE(srv_->ready()) << srv_->Stderr();
  EXPECT_EQ(ReadText(desk_.state() / "firewall"), "");

  EXPECT_THAT(get("/api/v1/captive"), HasSubstr(R"("decision":"captive")"));
  std::string opened = post("/api/v1/captive/open", 200);
  EXPECT_THAT(opened, HasSubstr(R"("gap_open":true,"until":")"));
  EXPECT_THAT(opened, HasSubstr(R"("allowed":["192.168.1.1","192.0.2.10"])"));
  EXPECT_THAT(ReadText(desk_.state() / "firewall"), HasSubstr("name=Corvanta-brelt-gap\tdir=out\taction=allow\t"
                                                              "enable=yes\tprofile=any\tremoteip=192.168.1.1,192.0.2.10\n"));

  EXPECT_THAT(post("/api/v1/captive/close", 200), HasSubstr(R"("gap_open":false)"));
  EXPECT_EQ(ReadText(desk_.state() / "firewall"), "");
  EXPECT_TRUE(desk_.lockOn());
}

}  // namespace
}  // namespace brelt::testing
