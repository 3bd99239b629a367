/*
 * Checks where the platform code looks for the user's configuration folder, the running program
 * and temporary files, and that non-ASCII text survives both the environment and path conversion.
 * The configuration tests set variables through scoped objects, then compare the user's folder
 * with the program's own folder beneath it. The expected rules differ by system, so one of two
 * variants is compiled.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "unit/platform/test_support.h"
#include "support/support.h"

namespace brelt::platform {
namespace {

using ::brelt::testing::IsOk;

namespace fs = std::filesystem;
using ::brelt::testing::ScopedEnv;

#ifndef _WIN32
TEST(PathsTest, ConfigDirFollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
  };
  // A relative or empty XDG_CONFIG_HOME counts as missing: "relative/conf" with HOME "/home/u"
  // gives "/home/u/.config". An empty HOME counts as missing too, so the last row is an error.
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf"},
      {"relative/conf", "/home/u", "/home/u/.config"},
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u", "/home/u/.config"},
      {"/x/conf", std::nullopt, "/x/conf"},
      {std::nullopt, std::nullopt, ""},
      {"relative", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = UserConfigDir();
    auto brelt = BreltConfigDir();
    if (c.want.empty()) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error().message(), "не удалось определить каталог конфигурации пользователя");
      ASSERT_FALSE(brelt.has_value());
      EXPECT_EQ(brelt.error().message(), dir.error().message());
      continue;
    }
    ASSERT_TRUE(dir.has_value()) << c.want;
    EXPECT_EQ(*dir, fs::path(c.want));
    ASSERT_TRUE(brelt.has_value());
    EXPECT_EQ(*brelt, fs::path(c.want) / "vpn-brelt");
  }
}
#else
TEST(PathsTest, ConfigDirIsAnAbsoluteFolder) {
  auto dir = UserConfigDir();
  ASSERT_THAT(dir, IsOk());
  EXPECT_TRUE(dir->is_absolute());
  auto brelt = BreltConfigDir();
  ASSERT_TRUE(brelt.has_value());
  EXPECT_EQ(*brelt, *dir / "vpn-brelt");
}
#endif

TEST(PathsTest, ExecutablePathIsThisTest) {
  auto exe = ExecutablePath();
  ASSERT_THAT(exe, IsOk());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_TRUE(fs::is_regular_file(*exe));
  // The stem drops a suffix such as .exe, so one name fits every system; renaming the test binary
  // breaks this check.
  EXPECT_EQ(exe->stem(), "test_platform");
}

TEST(PathsTest, TempDirExists) { EXPECT_TRUE(fs::is_directory(platform::TempDir())); }

TEST(PathsTest, NonAsciiSurvivesEnvironmentAndPaths) {
  ScopedEnv var("BRELT_TEST_ПЕРЕМЕННАЯ", "значение ✓");
  EXPECT_EQ(GetEnv("BRELT_TEST_ПЕРЕМЕННАЯ"), "значение ✓");
  ScopedEnv gone("BRELT_TEST_UNSET", std::nullopt);
  EXPECT_EQ(GetEnv("BRELT_TEST_UNSET"), "");

  std::string text = "каталог/файл ✓.txt";
  fs::path p = Utf8ToPath(text);
  EXPECT_EQ(PathToUtf8(p), text);
  EXPECT_EQ(PathToUtf8(p.filename()), "файл ✓.txt");
  ::brelt::testing::TempDir dir;
  // Equal text is not enough: the converted path must still find the folder on disk.
  fs::path file = dir.path() / Utf8ToPath("проверка ✓");
  fs::create_directory(file);
  EXPECT_TRUE(fs::is_directory(Utf8ToPath(PathToUtf8(file))));
}

}  // namespace
}  // namespace brelt::platform
