/*
 * Checks that a page is opened only when its path is absolute and ends in .html, and that failures
 * of the opener come back as one-line errors. Outside Windows the tests put a fake xdg-open script
 * into a temporary directory and point PATH at it, so no real browser starts.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "unit/platform/test_support.h"
#include "support/support.h"

namespace brelt::platform {
namespace {

using ::brelt::testing::IsOk;
namespace fs = std::filesystem;

// The opener hands what it gets to the desktop's file associations: anything
// but an absolute path of an .html file, a web address included, is refused
// before it starts.
TEST(OpenPageTest, RefusesAnythingButAnAbsoluteHtmlPath) {
  ::brelt::testing::TempDir dir;
  const fs::path refused[] = {
      "window-launch-1.html",
      dir.path() / "calc.exe",
      dir.path() / "page.htm",
      dir.path() / "page.html.bat",
      "http://127.0.0.1:8080/launch?t=0123456789abcdef0123456789abcdef",
      "",
  };
  for (const fs::path& page : refused) {
    auto r = OpenPage(Context::Background(), page);
    ASSERT_FALSE(r.has_value()) << PathToUtf8(page);
    EXPECT_EQ(r.error().message(),
              "не удалось открыть браузер: страница должна быть файлом .html с полным путём: " + PathToUtf8(page));
  }
}

#ifndef _WIN32
TEST(OpenPageTest, HandsThePathToXdgOpen) {
  ::brelt::testing::TempDir dir;
  auto record = dir.path() / "called";
  // Prints each argument on its own line, so a path split at its blanks would show up as several
  // lines.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n";
  // Mode 0755 makes the script executable, which running it through PATH requires.
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "xdg-open", script, 0755).has_value());
  ::brelt::testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

  // This directory is never created: the page itself need not exist for the call to succeed.
  fs::path page = dir.path() / "окно с пробелом" / "window-launch-7.html";
  auto r = OpenPage(Context::Background(), page);
  ASSERT_THAT(r, IsOk());
  // Read straight after the call, so the test relies on OpenPage waiting for the opener to finish.
  EXPECT_EQ(*ReadFile(record), page.string() + "\n");
}

TEST(OpenPageTest, MissingOpenerIsAnError) {
  ::brelt::testing::TempDir dir;
  ::brelt::testing::ScopedEnv path("PATH", dir.path().string());
  // PATH holds nothing but an empty directory, which keeps an installed xdg-open from being found.
  auto r = OpenPage(Context::Background(), dir.path() / "window-launch-7.html");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "не удалось открыть браузер: запуск xdg-open: программа не найдена в PATH");
}

// The opener's own complaint spans lines: the error is one line with its code.
TEST(OpenPageTest, FailingOpenerIsAnErrorOfOneLine) {
  ::brelt::testing::TempDir dir;
  // Writes to both output streams; the exact comparison below shows that neither text reaches the
  // message, just the exit code.
  const std::string opener =
      "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\necho second line >&2\n"
      "echo \"$1\"\nexit 3\n";
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "xdg-open", opener, 0755).has_value());
  ::brelt::testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto r = OpenPage(Context::Background(), dir.path() / "window-launch-7.html");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "не удалось открыть браузер: xdg-open завершился с кодом 3 (адрес окна покажет `brelt window --print`)");
}
#endif

}  // namespace
}  // namespace brelt::platform
