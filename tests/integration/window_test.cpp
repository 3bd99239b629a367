// `brelt window --print` as a user runs it: with the service, the printed
// launch address opens the window; without it, the user learns which of the
// service's files is missing or that the address in them is dead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "harness.h"
#include "http/client.h"
#include "serve_harness.h"

namespace brelt::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class WindowCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!config_.unavailable().empty()) GTEST_SKIP() << config_.unavailable();
  }

  void WriteServiceFiles(std::string_view token, std::string_view address) {
    std::filesystem::create_directories(config_.dir());
    WriteText(config_.tokenPath(), token);
    if (!address.empty()) WriteText(config_.addrPath(), address);
  }

  Outcome Window() { return RunBrelt({"window", "--print"}, config_.env()); }

 private:
  UserConfig config_;
};

TEST_F(WindowCommand, WithoutServiceTheTokenIsMissing) {
  Outcome o = Window();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("ОШИБКА: токен не найден (`brelt serve` запущена?): "));
}

TEST_F(WindowCommand, TokenWithoutAddressFile) {
  WriteServiceFiles(std::string(64, 'a'), "");
  Outcome o = Window();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("ОШИБКА: адрес службы не найден (`brelt serve` запущена?): "));
}

TEST_F(WindowCommand, StaleFilesOfADeadService) {
  // Port 1 on the loopback has no listener: what a service that died leaves
  // behind. White space around both texts is not part of them.
  WriteServiceFiles(std::string(64, 'a') + "\n", " 127.0.0.1:1\n");
  Outcome o = Window();
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("ОШИБКА: служба не отвечает на 127.0.0.1:1 (запущена ли `brelt serve`?): "));
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

TEST(WindowWithService, PrintedAddressOpensTheWindowOnce) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ServeProcess srv;
  ASSERT_TRUE(srv.ready()) << srv.Stderr();

  Outcome o = RunBrelt({"window", "--print"}, srv.config().env());
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const std::regex form("http://" + std::regex_replace(srv.Addr(), std::regex("\\."), "\\.") +
                        "/launch\\?t=[0-9a-f]{32}\n");
  ASSERT_TRUE(std::regex_match(o.out, form)) << o.out;
  const std::string url = o.out.substr(0, o.out.size() - 1);

  http::Client c(20s);
  http::ClientRequest launch;
  launch.url = url;
  auto first = c.Do(Context::Background(), launch);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->status, 303);
  const std::string cookie = first->headers.Get("Set-Cookie");
  ASSERT_THAT(cookie, StartsWith("brelt_session="));

  http::ClientRequest page;
  page.url = "http://" + srv.Addr() + "/";
  page.headers.Add("Cookie", cookie.substr(0, cookie.find(';')));
  auto shown = c.Do(Context::Background(), page);
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  EXPECT_EQ(shown->status, 200);
  EXPECT_THAT(shown->body, HasSubstr("<meta name=\"brelt-token\" content=\"" + srv.Token() + "\">"));

  auto again = c.Do(Context::Background(), launch);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->status, 401);
}

TEST(WindowWithService, StaleTokenFileIsRefusedByTheService) {
  if (std::string why = ServeUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ServeProcess srv;
  ASSERT_TRUE(srv.ready()) << srv.Stderr();
  WriteText(srv.config().tokenPath(), std::string(64, 'a'));
  Outcome o = RunBrelt({"window", "--print"}, srv.config().env());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "ОШИБКА: служба отказала в билете: HTTP 401\n");
}

}  // namespace
}  // namespace brelt::testing
