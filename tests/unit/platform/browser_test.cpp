#include "platform/browser.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "unit/platform/test_support.h"
#include "support/support.h"

namespace brelt::platform {
namespace {

using ::brelt::testing::IsOk;

TEST(OpenURLTest, RefusesAnythingButWebAddresses) {
  for (const char* url : {"file:///etc/passwd", "C:\\Windows\\system32\\calc.exe", "-h", "javascript:alert(1)", ""}) {
    auto r = OpenURL(Context::Background(), url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().message(),
              std::string("не удалось открыть браузер: адрес должен начинаться с http:// или https://: ") + url);
  }
}

#ifndef _WIN32
TEST(OpenURLTest, HandsTheAddressToXdgOpen) {
  ::brelt::testing::TempDir dir;
  auto record = dir.path() / "called";
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n";
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "xdg-open", script, 0755).has_value());
  ::brelt::testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

  std::string url = "http://127.0.0.1:8080/launch?t=a b&c=d";
  auto r = OpenURL(Context::Background(), url);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*ReadFile(record), url + "\n");
}

TEST(OpenURLTest, MissingOpenerIsAnError) {
  ::brelt::testing::TempDir dir;
  ::brelt::testing::ScopedEnv path("PATH", dir.path().string());
  auto r = OpenURL(Context::Background(), "https://example.org/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "не удалось открыть браузер: запуск xdg-open: программа не найдена в PATH");
}

// The opener's own complaint spans lines and repeats the address, which for
// the window is a live launch ticket: the error is one line without it.
TEST(OpenURLTest, FailingOpenerIsAnErrorOfOneLineWithoutTheAddress) {
  ::brelt::testing::TempDir dir;
  const std::string opener =
      "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\necho second line >&2\n"
      "echo \"$1\"\nexit 3\n";
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "xdg-open", opener, 0755).has_value());
  ::brelt::testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto r = OpenURL(Context::Background(), "http://127.0.0.1:8080/launch?t=0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "не удалось открыть браузер: xdg-open завершился с кодом 3 (адрес окна покажет `brelt window --print`)");
}
#endif

}  // namespace
}  // namespace brelt::platform
