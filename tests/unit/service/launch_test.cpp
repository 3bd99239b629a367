// The launch page of `brelt window`: what it holds, where it lives, and that
// it is gone once the ticket's life (or the opener) is over. The ticket's
// life is a context the tests end by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>

#include "platform/files.h"
#include "platform/paths.h"
#include "service/launch.h"
#include "support/support.h"

namespace brelt::service {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kURL = "http://127.0.0.1:4711/launch?t=0123456789abcdef0123456789abcdef";

// The address goes into an attribute and into a script: each escaped for its
// place, so that no address (the service address comes from a file) can end
// either early.
TEST(LaunchPageTest, SendsTheBrowserOnByRefreshScriptAndLink) {
  struct Case {
    std::string url;
    std::string attr;    // the address as the attributes carry it
    std::string script;  // the address as the script carries it
  } cases[] = {
      {std::string(kURL), "http://127.0.0.1:4711/launch?t&#61;0123456789abcdef0123456789abcdef",
       "\"" + std::string(kURL) + "\""},
      {"http://x/\"><script>alert(1)</script>&'", "http://x/&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;&#39;",
       R"("http://x/\"\u003e\u003cscript\u003ealert(1)\u003c/script\u003e\u0026'")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string page = LaunchPage(c.url);
    EXPECT_THAT(page, ::testing::StartsWith("<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"));
    EXPECT_THAT(page, HasSubstr("<meta name=\"referrer\" content=\"no-referrer\">"));
    EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"0; url=" + c.attr + "\">"));
    EXPECT_THAT(page, HasSubstr("Если оно не открылось само, <a href=\"" + c.attr + "\">нажмите сюда</a>."));
    EXPECT_THAT(page, HasSubstr("<script>location.replace(" + c.script + ");</script></body></html>\n"));
    EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
  }
}

class OpenThroughPageTest : public ::testing::Test {
 protected:
  fs::path Folder() const { return dir_.path() / "vpn-brelt"; }

  brelt::testing::TempDir dir_;
};

// The page is in the user's own folder, private, holds the address, and
// stays while the ticket lives: the command is still waiting after the
// opener returned, and the page goes when the ticket's life ends.
TEST_F(OpenThroughPageTest, PageLivesAsLongAsTheTicket) {
  fs::create_directories(Folder());
  fs::permissions(Folder(), fs::perms::all);
  CancelSource ticketLife;
  std::promise<fs::path> opened;
  std::future<Status> done = std::async(std::launch::async, [&] {
    return OpenThroughPage(ticketLife.context(), kURL, Folder(), [&](const Context&, const fs::path& page) {
      opened.set_value(page);
      return Ok();
    });
  });
  const fs::path page = opened.get_future().get();
  EXPECT_EQ(page.parent_path(), Folder());
  EXPECT_TRUE(std::regex_match(platform::PathToUtf8(page.filename()), std::regex("window-launch-[0-9]+\\.html")))
      << platform::PathToUtf8(page);
  EXPECT_EQ(brelt::testing::ReadFile(page), LaunchPage(kURL));
#ifndef _WIN32
  EXPECT_EQ(fs::status(page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(Folder()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(page));

  ticketLife.cancel();
  EXPECT_THAT(done.get(), IsOk());
  EXPECT_FALSE(fs::exists(page));
  EXPECT_TRUE(fs::is_empty(Folder()));
}

// A failed opening removes the page at once: nothing waits for a ticket that
// no browser got.
TEST_F(OpenThroughPageTest, FailedOpeningRemovesThePageAtOnce) {
  std::optional<fs::path> seen;
  auto r = OpenThroughPage(Context::Background(), kURL, Folder(), [&](const Context&, const fs::path& page) {
    seen = page;
    return Fail("не удалось открыть браузер: xdg-open завершился с кодом 3");
  });
  EXPECT_THAT(r, brelt::testing::FailsWithMessage("не удалось открыть браузер: xdg-open завершился с кодом 3"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(fs::exists(*seen));
  EXPECT_TRUE(fs::is_empty(Folder()));
}

// A ticket whose life is over by the time the browser has the page: the page
// goes right after the opener.
TEST_F(OpenThroughPageTest, EndedTicketLifeRemovesThePageAfterTheOpener) {
  const Context over = Context::Background().withDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  bool existed = false;
  auto r = OpenThroughPage(over, kURL, Folder(), [&](const Context&, const fs::path& page) {
    existed = fs::exists(page);
    return Ok();
  });
  EXPECT_THAT(r, IsOk());
  EXPECT_TRUE(existed);
  EXPECT_TRUE(fs::is_empty(Folder()));
}

// No page is written where it could not stay private: the opener is never called.
TEST_F(OpenThroughPageTest, FolderThatIsNotTheUsersOwnIsRefused) {
  brelt::testing::WriteFile(Folder(), "файл на месте каталога");
  bool called = false;
  auto opener = [&](const Context&, const fs::path&) {
    called = true;
    return Ok();
  };
  EXPECT_THAT(OpenThroughPage(Context::Background(), kURL, Folder(), opener),
              brelt::testing::FailsWithMessage("страница запуска окна: создать каталог " +
                                               platform::PathToUtf8(Folder()) + ": не является каталогом"));
#ifndef _WIN32
  fs::remove(Folder());
  fs::create_directory(dir_.path() / "elsewhere");
  fs::create_directory_symlink(dir_.path() / "elsewhere", Folder());
  EXPECT_THAT(OpenThroughPage(Context::Background(), kURL, Folder(), opener),
              brelt::testing::FailsWith(platform::ErrNotOwnDir));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
#endif
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace brelt::service
