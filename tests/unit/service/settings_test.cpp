// The service's settings: the file beside the profile, the environment over
// it, and every refused value named in one Russian line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "service/settings.h"

namespace brelt::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An absolute path in the form of the build's own platform.
std::string Abs(std::string_view tail) {
#ifdef _WIN32
  // Only the root differs between platforms; the tail keeps its forward slashes, so "data/ru.txt"
  // becomes C:\data/ru.txt here and /data/ru.txt elsewhere.
  return "C:\\" + std::string(tail);
#else
  return "/" + std::string(tail);
#endif
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the running test's name, so tests do not share files; clearing it first
    // removes what an interrupted run may have left.
    dir_ = fs::temp_directory_path() /
           ("brelt-settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path WriteFile(const std::string& text) {
    fs::path p = dir_ / "brelt.env";
    // Binary mode writes the text byte for byte. In text mode Windows would turn "\n" into "\r\n",
    // and the line endings a test chose would be lost.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Stands in for the process environment. A name that is not in the map yields an empty string,
  // so to LoadSettings an unset variable and an empty one look the same. The map is moved into the
  // returned function, which therefore depends on nothing in the caller.
  EnvLookup Env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) {
      auto it = values.find(std::string(name));
      return it == values.end() ? std::string() : it->second;
    };
  }

  fs::path dir_;
};

TEST_F(SettingsTest, FileBesideTheProfile) {
  EXPECT_EQ(SettingsFileFor(fs::path("a") / "b" / "client.json"), fs::path("a") / "b" / "brelt.env");
  // Without a profile path there is no folder to look in, so the result is empty and not a bare
  // "brelt.env", which would point into the working directory.
  EXPECT_EQ(SettingsFileFor(fs::path()), fs::path());
}

TEST_F(SettingsTest, FileValuesWithTheEnvironmentOverThem) {
  // One file with a comment, an empty line, a "\r\n" ending and blanks around "=": none of these
  // may be reported as a problem, and the carriage return must not end up in the value.
  fs::path file = WriteFile("# written by the installer\n\n"
                            "DOZURUVI_DEVICE_ROOT=/root/drumla-ivanov\r\n"
                            "DOZURUVI_DEVICE_SLUG = ivanov \n"
                            "DOZURUVI_CLIENT_CONF=" + Abs("ProgramData/Corvanta/vpn.conf") + "\n"
                            "DOZURUVI_LOGS_REMOTE_DIR=/var/lib/vpn-brelt-logs/ivanov\n");
  Settings s = LoadSettings(file, Env({{"DOZURUVI_DEVICE_SLUG", "petrov"}, {"DOZURUVI_LOGS_REMOTE_DIR", ""}}));
  EXPECT_THAT(s.Problems, IsEmpty());
  EXPECT_EQ(s.File, file);
  EXPECT_EQ(s.DeviceRoot, "/root/drumla-ivanov");
  EXPECT_EQ(s.DeviceSlug, "petrov");  // the environment wins
  EXPECT_EQ(s.ClientConf, Abs("ProgramData/Corvanta/vpn.conf"));
  // An empty variable does not hide the file's value.
  EXPECT_EQ(s.LogsRemoteDir, "/var/lib/vpn-brelt-logs/ivanov");
}

TEST_F(SettingsTest, NoFileIsNoProblem) {
  Settings s = LoadSettings(dir_ / "brelt.env", Env({{"DOZURUVI_BASE_RU", Abs("data/ru.txt")}}));
  EXPECT_THAT(s.Problems, IsEmpty());
  // File stays empty when nothing was found, which tells this case apart from a file that was
  // read.
  EXPECT_EQ(s.File, fs::path());
  EXPECT_EQ(s.BaseRu, Abs("data/ru.txt"));
}

// Each refused value is left out and named, whatever its source.
TEST_F(SettingsTest, RefusedValuesAreNamedAndLeftOut) {
  struct Case {
    const char* name;
    std::string value;
    // A pointer to the member lets the loop check the very field each variable would have filled.
    std::string Settings::*member;
    const char* why;
  } cases[] = {
      {"DOZURUVI_EXC_REMOTE_DIR", "exc", &Settings::ExcRemoteDir,
       "настройка DOZURUVI_EXC_REMOTE_DIR (окружение) отклонена: нужен полный путь на сервере (с «/» в начале), а не \"exc\""},
      {"DOZURUVI_BASE_RU", "data/ru.txt", &Settings::BaseRu,
       "настройка DOZURUVI_BASE_RU (окружение) отклонена: нужен полный путь, а не \"data/ru.txt\""},
      {"DOZURUVI_EXC_SSH_KEY", "key", &Settings::ExcSSHKey,
       "настройка DOZURUVI_EXC_SSH_KEY (окружение) отклонена: нужен полный путь, а не \"key\""},
      {"DOZURUVI_DEVICE_SSH_USER", "-oProxyCommand=x", &Settings::DeviceSSHUser,
       "настройка DOZURUVI_DEVICE_SSH_USER (окружение) отклонена: недопустимое имя \"-oProxyCommand=x\""},
      {"DOZURUVI_DEVICE_SLUG", "a b", &Settings::DeviceSlug,
       "настройка DOZURUVI_DEVICE_SLUG (окружение) отклонена: недопустимое имя \"a b\""},
      {"DOZURUVI_REOPEN_HINT", "a\nDOZURUVI_X=1", &Settings::ReopenHint,
       "настройка DOZURUVI_REOPEN_HINT (окружение) отклонена: управляющие символы в значении"},
      {"DOZURUVI_IP_ECHO_URL", "file:///etc/passwd", &Settings::IPEchoURL,
       "настройка DOZURUVI_IP_ECHO_URL (окружение) отклонена: нужен адрес, начинающийся с http:// или https://, а не "
       "\"file:///etc/passwd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no file path the environment is the only source, which is why each expected message
    // says "(окружение)".
    Settings s = LoadSettings({}, Env({{c.name, c.value}}));
    EXPECT_THAT(s.Problems, ElementsAre(c.why));
    EXPECT_EQ(s.*c.member, "");
  }
}

// The desktop's probe window is a duration with its unit; a bare number or
// nothing at all keeps the default.
TEST_F(SettingsTest, DNSProbeWindowIsADuration) {
  struct Case {
    std::string value;
    // nullopt means no value was taken and the default applies. That differs from "0s", an
    // accepted duration of zero; the negative one is refused with the same words as the bare
    // number.
    std::optional<std::chrono::milliseconds> want;
    std::vector<std::string> problems;
  } cases[] = {
      {"1500ms", std::chrono::milliseconds(1500), {}},
      {"5s", std::chrono::seconds(5), {}},
      {"5", std::nullopt,
       {"настройка DOZURUVI_DNS_PROBE_WINDOW (окружение) отклонена: нужна длительность с единицей (например 5s), а "
        "не \"5\""}},
      {"0s", std::chrono::milliseconds(0), {}},
      {"-1s", std::nullopt,
       {"настройка DOZURUVI_DNS_PROBE_WINDOW (окружение) отклонена: нужна длительность с единицей (например 5s), а "
        "не \"-1s\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Settings s = LoadSettings({}, Env({{"DOZURUVI_DNS_PROBE_WINDOW", c.value}}));
    EXPECT_EQ(s.Problems, c.problems);
    // Units are converted to milliseconds, so "5s" is compared as 5000 ms.
    EXPECT_EQ(s.DNSProbeWindow, c.want);
  }
}

TEST_F(SettingsTest, FileLinesThatCannotBeReadAreNamedByLine) {
  fs::path file = WriteFile("DOZURUVI_DEVICE_ROOT=/root/x\n"
                            "just words\n"
                            "DOZURUVI_UNKNOWN=1\n"
                            "DOZURUVI_EXC_REMOTE_DIR=relative\n");
  Settings s = LoadSettings(file, Env({}));
  const std::string shown = platform::PathToUtf8(file);
  // ElementsAre fixes the order as well as the texts. Lines count from 1, and a refused value from
  // the file is named with the file and line where an environment value would say "(окружение)".
  EXPECT_THAT(s.Problems,
              ElementsAre("файл настроек " + shown + ", строка 2: нет «=»",
                          "файл настроек " + shown + ", строка 3: неизвестная настройка \"DOZURUVI_UNKNOWN\"",
                          "настройка DOZURUVI_EXC_REMOTE_DIR (" + shown +
                              ", строка 4) отклонена: нужен полный путь на сервере (с «/» в начале), а не \"relative\""));
  // The good first line still counts although the three after it were refused.
  EXPECT_EQ(s.DeviceRoot, "/root/x");
  EXPECT_EQ(s.ExcRemoteDir, "");
}

TEST_F(SettingsTest, AnOversizedFileIsNotReadButTheEnvironmentIs) {
  // 71,680 bytes against a limit of 65,536. As the text is one long "#" line, it would pass as a
  // comment if it were read, so the single problem can come only from the size.
  fs::path file = WriteFile(std::string(70 * 1024, '#'));
  Settings s = LoadSettings(file, Env({{"DOZURUVI_DEVICE_ROOT", "/root/y"}}));
  ASSERT_EQ(s.Problems.size(), 1u);
  EXPECT_THAT(s.Problems[0], HasSubstr("больше 64 КиБ"));
  EXPECT_EQ(s.DeviceRoot, "/root/y");
}

}  // namespace
}  // namespace brelt::service
