// `brelt onboard` with a substituted host-key scanner: options, pin, prints.
#include "onboard/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "archive/tar.h"
#include "platform/paths.h"
#include "support/support.h"

namespace brelt::onboard {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::ExampleProfileText;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::FailsWithSubstr;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;

const std::string kReminder =
    "напоминание: развёртывание сервера (drumla init/pack/install) — отдельный живой шаг на свежем сервере по "
    "IP+паролю; коробку не дорабатываем, только вызываем.\n";

class RunOnboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "client.json", ExampleProfileText());
    WriteFile(dir_ / "brelt.exe", "MZ-binary");
  }

  std::string path(std::string_view name) const { return platform::PathToUtf8(dir_ / name); }

  std::vector<std::string> baseArgs() const {
    return {"--client", path("client.json"), "--brelt-binary", path("brelt.exe"), "--web-root", path("www")};
  }

  Status run(std::vector<std::string> args, const knownhosts::ScanFunc& scan = nullptr) {
    out_.str("");
    err_.str("");
    knownhosts::ScanFunc s = scan ? scan : [](const Context&, std::string_view, int) -> Result<std::string> {
      ADD_FAILURE() << "scanned without --ssh-host";
      return Fail("no scan");
    };
    return RunOnboard(args, out_, err_, s);
  }

  // The one bundle under the web root.
  fs::path delivered() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "www")) {
      if (e.is_regular_file()) found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
  }

  // Where an earlier version put the pin; nothing may appear there.
  fs::path pinPath() const { return platform::TempDir() / "vpn-brelt-pin-ivanov-family"; }

  TempDir dir_;
  std::ostringstream out_, err_;
};

TEST_F(RunOnboardTest, BakesDeliversAndPrintsTheLink) {
  ASSERT_THAT(run(baseArgs()), IsOk());
  fs::path file = delivered();
  std::string token = file.parent_path().filename().string();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(file.filename(), "Corvanta-installer.tar.gz");
  std::string bundle = ReadFile(file);

  std::string link = "/" + token + "/Corvanta-installer.tar.gz";
  EXPECT_EQ(out_.str(), "установщик запечён (" + std::to_string(bundle.size()) +
                            " байт) и выложен под закрытой ссылкой\n"
                            "токен: " + token + "\n"
                            "путь ссылки: " + link + "\n"
                            "полная ссылка (подставить домен/адрес сервера клиента): https://ivanov.corvanta.example" +
                            link + "\n");
  EXPECT_EQ(err_.str(), kReminder);

  auto files = archive::ReadTarGz(bundle);
  ASSERT_THAT(files, IsOk());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[1].Name, "brelt.env");
  EXPECT_EQ((*files)[1].Body,
            "# brelt.env — переменные службы брельта (запекает онбординг M13).\n"
            "# Их выставляет автозапуск (launchd/ScheduledTask) при старте службы.\n"
            "DOZURUVI_DEVICE_ROOT=/root/drumla-ivanov-family\n"
            "DOZURUVI_DEVICE_SLUG=ivanov-family\n"
            "DOZURUVI_DEVICE_SSH_USER=brelt-ivanov\n"
            "DOZURUVI_LOGS_REMOTE_DIR=/var/lib/vpn-brelt-logs/ivanov-family\n");
}

TEST_F(RunOnboardTest, OptionsWithEqualsSingleDashAndBoxRootAndFileName) {
  ASSERT_THAT(run({"-client=" + path("client.json"), "--brelt-binary=" + path("brelt.exe"), "--web-root", path("www"),
                   "--box-root", "/srv/box", "--file-name", "setup.tgz", "--binary-name", "brelt.exe"}),
              IsOk());
  fs::path file = delivered();
  EXPECT_EQ(file.filename(), "setup.tgz");
  auto files = archive::ReadTarGz(ReadFile(file));
  ASSERT_THAT(files, IsOk());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[1].Name, "brelt.exe");
  EXPECT_NE((*files)[0].Body.find("DOZURUVI_DEVICE_ROOT=/srv/box\n"), std::string::npos);
}

TEST_F(RunOnboardTest, MissingRequiredOptionGivesUsageAndReadsNothing) {
  // The named files do not exist: a read would fail with another message.
  EXPECT_THAT(run({"--client", path("absent.json"), "--brelt-binary", path("absent")}),
              FailsWithMessage(std::string(kUsage)));
  EXPECT_THAT(run({"--client", path("absent.json"), "--web-root", path("www")}), FailsWithMessage(std::string(kUsage)));
  EXPECT_THAT(run({}), FailsWithMessage(std::string(kUsage)));
  EXPECT_FALSE(fs::exists(dir_ / "www"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RunOnboardTest, OptionParserErrorsComeBackAsTheyAre) {
  EXPECT_THAT(run({"--nonsense"}), FailsWithSubstr("nonsense"));
  EXPECT_NE(err_.str().find("SSH-порт сервера клиента для пина"), std::string::npos) << err_.str();
  EXPECT_THAT(run({"--ssh-port", "abc"}), FailsWithSubstr("ssh-port"));
}

TEST_F(RunOnboardTest, FileErrors) {
  std::vector<std::string> args = baseArgs();
  args[1] = path("absent.json");
  EXPECT_THAT(run(args), FailsWithSubstr("схема клиента: "));
  args = baseArgs();
  args[3] = path("absent");
  EXPECT_THAT(run(args), FailsWithSubstr("бинарник брельта: "));
  EXPECT_FALSE(fs::exists(dir_ / "www"));
}

TEST_F(RunOnboardTest, PrivateMarkerInTheProfileWritesNothing) {
  std::string text = ExampleProfileText();
  const std::string name = "Семья Ивановых";
  text.replace(text.find(name), name.size(), "Reality_Private");
  WriteFile(dir_ / "client.json", text);
  EXPECT_THAT(run(baseArgs()), FailsWithSubstr("(\"_private\")"));
  EXPECT_FALSE(fs::exists(dir_ / "www"));
  EXPECT_EQ(out_.str(), "");
}

TEST_F(RunOnboardTest, BadFileNameIsRefusedByDelivery) {
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), {"--file-name", "../x.tgz"});
  EXPECT_THAT(run(args), FailsWithMessage("onboard/deliver: имя файла недопустимого вида"));
}

TEST_F(RunOnboardTest, PinTakenThroughTheScannerAndItsFileRemoved) {
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), {"--ssh-host", "203.0.113.17", "--ssh-port", "2222"});
  std::string seenHost;
  int seenPort = 0;
  bool hadDeadline = false;
  auto scan = [&](const Context& ctx, std::string_view host, int port) -> Result<std::string> {
    seenHost = host;
    seenPort = port;
    hadDeadline = ctx.deadline().has_value();
    return std::string("# comment\n[203.0.113.17]:2222 ssh-ed25519 AAAAC3Nza\n");
  };
  ASSERT_THAT(run(args, scan), IsOk());
  EXPECT_EQ(seenHost, "203.0.113.17");
  EXPECT_EQ(seenPort, 2222);
  EXPECT_TRUE(hadDeadline);
  EXPECT_FALSE(fs::exists(pinPath()));

  auto files = archive::ReadTarGz(ReadFile(delivered()));
  ASSERT_THAT(files, IsOk());
  ASSERT_EQ(files->size(), 4u);
  EXPECT_EQ((*files)[3].Name, "known_hosts");
  EXPECT_EQ((*files)[3].Body, "[203.0.113.17]:2222 ssh-ed25519 AAAAC3Nza\n");
}

TEST_F(RunOnboardTest, PinFailuresStopBeforeAnythingIsWritten) {
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), {"--ssh-host", "203.0.113.17"});
  auto otherHost = [](const Context&, std::string_view, int) -> Result<std::string> {
    return std::string("198.51.100.1 ssh-ed25519 AAAA\n");
  };
  EXPECT_THAT(run(args, otherHost),
              FailsWithMessage("пин host-ключа сервера: knownhosts: в выводе сканера нет записи для 203.0.113.17:22"));
  auto broken = [](const Context&, std::string_view, int) -> Result<std::string> { return Fail("ssh-keyscan 203.0.113.17: timeout"); };
  EXPECT_THAT(run(args, broken), FailsWithMessage("пин host-ключа сервера: ssh-keyscan 203.0.113.17: timeout"));
  EXPECT_FALSE(fs::exists(pinPath()));
  EXPECT_FALSE(fs::exists(dir_ / "www"));

  args.insert(args.end(), {"--ssh-port", "70000"});
  EXPECT_THAT(run(args, otherHost), FailsWithMessage("onboard: --ssh-port вне 1..65535: 70000"));
}

// The pin is taken in a private folder of its own: neither a planted link in
// the shared temporary folder nor a client id shaped like a path can steer
// where it is written. Onboarding often runs as root.
class RunOnboardTempTest : public RunOnboardTest {
 protected:
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.push_back(e.path().filename().string());
    return names;
  }
  TempDir tmp_;
  ::brelt::testing::ScopedEnv tmpdir_{"TMPDIR", platform::PathToUtf8(tmp_.path())};
  ::brelt::testing::ScopedEnv tmpWin_{"TMP", platform::PathToUtf8(tmp_.path())};
  ::brelt::testing::ScopedEnv tempWin_{"TEMP", platform::PathToUtf8(tmp_.path())};
};

TEST_F(RunOnboardTempTest, PinIsTakenInAPrivateFolderThatGoesAfterwards) {
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), {"--ssh-host", "203.0.113.17"});
  std::vector<std::string> during;
  auto scan = [&](const Context&, std::string_view, int) -> Result<std::string> {
    during = leftovers();
    return std::string("203.0.113.17 ssh-ed25519 AAAAC3Nza\n");
  };
  ASSERT_THAT(run(args, scan), IsOk());
  ASSERT_EQ(during.size(), 1u) << ::testing::PrintToString(during);
  EXPECT_TRUE(during[0].starts_with("vpn-brelt-pin-")) << during[0];
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

#ifndef _WIN32
TEST_F(RunOnboardTempTest, LinksPlantedAtTheOldPinNamesAreNeverWrittenThrough) {
  TempDir victim;
  WriteFile(victim / "passwd", "root:x:0:0\n");
  for (const char* name : {"vpn-brelt-pin-ivanov-family", "vpn-brelt-pin-ivanov-family.tmp"}) {
    fs::create_symlink(victim / "passwd", tmp_ / name);
  }
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), {"--ssh-host", "203.0.113.17"});
  auto scan = [](const Context&, std::string_view, int) -> Result<std::string> {
    return std::string("203.0.113.17 ssh-ed25519 AAAAC3Nza\n");
  };
  ASSERT_THAT(run(args, scan), IsOk());
  EXPECT_EQ(ReadFile(victim / "passwd"), "root:x:0:0\n");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "vpn-brelt-pin-ivanov-family.tmp"));
}
#endif

TEST_F(RunOnboardTempTest, ClientIDShapedLikeAPathCannotSteerThePin) {
  std::string text = ExampleProfileText();
  text.replace(text.find("\"ivanov-family\""), 15, "\"../../x\"");
  WriteFile(dir_ / "client.json", text);
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), {"--ssh-host", "h"});
  auto scan = [](const Context&, std::string_view, int) -> Result<std::string> {
    return std::string("h ssh-ed25519 AAAAC3Nza\n");
  };
  ASSERT_THAT(run(args, scan), IsOk());
  EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// Values go into brelt.env as they are; one holding a line feed would add a
// variable of its own. Refused, naming the variable. (The profile's own
// fields are refused earlier, by the profile's check.)
TEST_F(RunOnboardTest, ControlCharactersInBreltEnvValuesAreRefused) {
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), {"--box-root", "/srv/box\nDOZURUVI_LOGS_REMOTE_DIR=/tmp/evil"});
  EXPECT_THAT(run(args),
              FailsWithMessage("onboard: значение DOZURUVI_DEVICE_ROOT для brelt.env содержит управляющий символ "
                               "U+000A — в brelt.env каждая переменная занимает одну строку; исправьте значение в "
                               "данных клиента или в опциях"));
  args = baseArgs();
  args.insert(args.end(), {"--box-root", "/srv/box\r"});
  EXPECT_THAT(run(args), FailsWithSubstr("onboard: значение DOZURUVI_DEVICE_ROOT для brelt.env содержит управляющий "
                                         "символ U+000D"));
  EXPECT_FALSE(fs::exists(dir_ / "www"));
}

TEST_F(RunOnboardTest, BinaryNameMustBeAPlainFileNameOfItsOwn) {
  for (std::string bad : {"a/b", "..", "dir\\brelt.exe", "brelt\n", "client.json", "brelt.env", "known_hosts"}) {
    std::vector<std::string> args = baseArgs();
    args.insert(args.end(), {"--binary-name", bad});
    auto r = run(args);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("onboard: --binary-name ")) << r.error().message();
  }
  EXPECT_FALSE(fs::exists(dir_ / "www"));
  std::vector<std::string> args = baseArgs();
  args.insert(args.end(), {"--binary-name", "a/b"});
  EXPECT_THAT(run(args), FailsWithMessage("onboard: --binary-name должно быть простым именем файла (brelt или "
                                          "brelt.exe), получено \"a/b\""));
}

}  // namespace
}  // namespace brelt::onboard
