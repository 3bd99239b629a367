#include "platform/browser.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "unit/platform/test_support.h"

namespace brelt::platform {
namespace {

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
  testing::TempFolder dir;
  auto record = dir.path() / "called";
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n";
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "xdg-open", script, 0755).has_value());
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");

  std::string url = "http://127.0.0.1:8080/launch?t=a b&c=d";
  auto r = OpenURL(Context::Background(), url);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*ReadFile(record), url + "\n");
}

TEST(OpenURLTest, MissingOpenerIsAnError) {
  testing::TempFolder dir;
  testing::ScopedEnv path("PATH", dir.path().string());
  auto r = OpenURL(Context::Background(), "https://example.org/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "не удалось открыть браузер: запуск xdg-open: программа не найдена в PATH");
}

TEST(OpenURLTest, FailingOpenerIsAnError) {
  testing::TempFolder dir;
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "xdg-open", "#!/bin/sh\necho 'no method' >&2\nexit 3\n", 0755).has_value());
  testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto r = OpenURL(Context::Background(), "https://example.org/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "не удалось открыть браузер: xdg-open завершился с кодом 3: no method");
}
#endif

}  // namespace
}  // namespace brelt::platform
