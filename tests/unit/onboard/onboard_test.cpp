// Baking, the private-material check, delivery and the token.
#include "onboard/onboard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/tar.h"
#include "schema/client.h"
#include "support/support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brelt::onboard {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::ExampleProfileText;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;
using ::brelt::testing::ReadFile;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;

schema::Client example() {
  auto c = schema::Parse(ExampleProfileText());
  EXPECT_THAT(c, IsOk());
  return c.value_or(schema::Client{});
}

const std::map<std::string, std::string> kEnv = {
    {"DOZURUVI_LOGS_REMOTE_DIR", "/var/lib/vpn-brelt-logs/c1"},
    {"DOZURUVI_DEVICE_ROOT", "/root/drumla-c1"},
    {"DOZURUVI_DEVICE_SSH_USER", "brelt-c1"},
    {"DOZURUVI_DEVICE_SLUG", "c1"},
};

const std::string kPrivateMessageHead = "onboard: в установщике найден след приватного ключа (";
const std::string kPrivateMessageTail = ") — корень доверия обязан остаться у нас";

std::vector<archive::File> unpack(const std::string& bundle) {
  auto files = archive::ReadTarGz(bundle);
  EXPECT_THAT(files, IsOk());
  return files.value_or(std::vector<archive::File>{});
}

std::vector<std::string> names(const std::vector<archive::File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Name);
  return out;
}

// ---------------------------------------------------------------- steps

TEST(SafeSegment, AcceptsPlainNamesOnly) {
  for (std::string_view ok : {"Corvanta-installer.tar.gz", "a", "a.b", ".hidden", "x.", "Установщик.tar.gz"}) {
    EXPECT_TRUE(safeSegment(ok)) << ok;
  }
  for (std::string_view bad : {"", ".", "..", "a/b", "/a", "a\\b", "\\", "a..b", "..a", "a.."}) {
    EXPECT_FALSE(safeSegment(bad)) << bad;
  }
}

TEST(RenderEnv, CommentLinesThenVariablesInKeyOrder) {
  EXPECT_EQ(renderEnv(kEnv),
            "# brelt.env — переменные службы брельта (запекает онбординг M13).\n"
            "# Их выставляет автозапуск (launchd/ScheduledTask) при старте службы.\n"
            "DOZURUVI_DEVICE_ROOT=/root/drumla-c1\n"
            "DOZURUVI_DEVICE_SLUG=c1\n"
            "DOZURUVI_DEVICE_SSH_USER=brelt-c1\n"
            "DOZURUVI_LOGS_REMOTE_DIR=/var/lib/vpn-brelt-logs/c1\n");
}

TEST(MarshalClient, TwoSpaceIndentedWithFinalLineFeed) {
  auto text = marshalClient(example());
  ASSERT_THAT(text, IsOk());
  // The example profile is written in exactly this form.
  EXPECT_EQ(*text, ExampleProfileText());
  EXPECT_THAT(schema::Parse(*text), IsOk());
}

TEST(MarshalClient, ProfileThatFailsTheSchemaIsRefused) {
  schema::Client c = example();
  c.Server.Port = 70000;
  EXPECT_THAT(marshalClient(c), FailsWithMessage("onboard: данные клиента не проходят схему: схема клиента не прошла "
                                                 "проверку: поле server.port: порт вне 1..65535: 70000"));
}

TEST(AssertNoPrivateMaterial, NamesTheFirstMarkerInListOrderWhateverItsCase) {
  struct Case {
    std::string text;
    std::string marker;
  };
  for (const Case& c : {
           Case{"PUB\n-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN"},
           Case{"PUB\n-----begin x", "-----BEGIN"},
           Case{"PUB my private key", "PRIVATE KEY"},
           Case{"PUB \"privateKey\": 1", "privatekey"},
           Case{"PUB client_PRIVATE", "_private"},
           Case{"PUB REALITY_PRIVATE_KEY=abc", "_private"},
           Case{"PUB\nPRIVATE: abc", "PRIVATE:"},
           Case{"PUB private: _private", "_private"},
       }) {
    EXPECT_THAT(assertNoPrivateMaterial(c.text, "PUB"),
                FailsWithMessage(kPrivateMessageHead + "\"" + c.marker + "\"" + kPrivateMessageTail))
        << c.text;
  }
  EXPECT_THAT(assertNoPrivateMaterial("PUB, private, key, privat_e", "PUB"), IsOk());
}

TEST(AssertNoPrivateMaterial, PublicKeyMustBeThereExactly) {
  EXPECT_THAT(assertNoPrivateMaterial("pub", "PUB"),
              FailsWithMessage("onboard: публичный ключ подписи не попал в установщик"));
  // The missing key is reported before any marker.
  EXPECT_THAT(assertNoPrivateMaterial("-----BEGIN", "PUB"),
              FailsWithMessage("onboard: публичный ключ подписи не попал в установщик"));
}

// ---------------------------------------------------------------- Bake

TEST(Bake, ThreeEntriesInNameOrderWithTheirModesAndContents) {
  const std::string exe = std::string("MZ\0\x01-----BEGIN PRIVATE KEY", 26);  // the executable is never searched
  auto bundle = Bake(example(), exe, "", "", kEnv);
  ASSERT_THAT(bundle, IsOk());
  auto files = unpack(*bundle);
  ASSERT_EQ(names(files), (std::vector<std::string>{"brelt", "brelt.env", "client.json"}));
  EXPECT_EQ(files[0].Mode, 0755u);
  EXPECT_EQ(files[0].Body, exe);
  EXPECT_EQ(files[1].Mode, 0600u);
  EXPECT_EQ(files[1].Body, renderEnv(kEnv));
  EXPECT_EQ(files[2].Mode, 0600u);
  EXPECT_EQ(files[2].Body, ExampleProfileText());
}

TEST(Bake, WindowsNameSortsBetweenTheTextsAndPinGetsItsLineFeed) {
  auto bundle = Bake(example(), "exe", "brelt.exe", "[h]:2222 ssh-ed25519 AAAA", kEnv);
  ASSERT_THAT(bundle, IsOk());
  auto files = unpack(*bundle);
  ASSERT_EQ(names(files), (std::vector<std::string>{"brelt.env", "brelt.exe", "client.json", "known_hosts"}));
  EXPECT_EQ(files[1].Mode, 0755u);
  EXPECT_EQ(files[3].Mode, 0600u);
  EXPECT_EQ(files[3].Body, "[h]:2222 ssh-ed25519 AAAA\n");
}

TEST(Bake, BlankPinGivesNoKnownHostsEntry) {
  auto bundle = Bake(example(), "exe", "brelt", " \n\t\n", kEnv);
  ASSERT_THAT(bundle, IsOk());
  EXPECT_EQ(names(unpack(*bundle)), (std::vector<std::string>{"brelt", "brelt.env", "client.json"}));
}

TEST(Bake, Refusals) {
  schema::Client marked = example();
  marked.Brand.ClientName = "Семья Ивановых_PrIvAtE";
  EXPECT_THAT(Bake(marked, "exe", "brelt", "", kEnv),
              FailsWithMessage(kPrivateMessageHead + "\"_private\"" + kPrivateMessageTail));

  // A marker in the pin or in the environment file counts as well.
  EXPECT_THAT(Bake(example(), "exe", "brelt", "h ssh-ed25519 PRIVATE:x", kEnv),
              FailsWithMessage(kPrivateMessageHead + "\"PRIVATE:\"" + kPrivateMessageTail));
  EXPECT_THAT(Bake(example(), "exe", "brelt", "", {{"K", "-----BEGIN"}}),
              FailsWithMessage(kPrivateMessageHead + "\"-----BEGIN\"" + kPrivateMessageTail));

  EXPECT_THAT(Bake(example(), "", "brelt", "", kEnv), FailsWithMessage("onboard: пустой бинарник брельта"));

  schema::Client invalid = example();
  invalid.ClientID = " ";
  EXPECT_THAT(Bake(invalid, "exe", "brelt", "", kEnv),
              FailsWithMessage("onboard: данные клиента не проходят схему: схема клиента не прошла проверку: "
                               "обязательное поле отсутствует: client_id"));

  // The executable's name is a plain file name of its own, refused before
  // anything is packed (the tar writer's complaint would not say why).
  EXPECT_THAT(Bake(example(), "exe", "../brelt", "", kEnv),
              FailsWithMessage("onboard: --binary-name должно быть простым именем файла (brelt или brelt.exe), "
                               "получено \"../brelt\""));
  EXPECT_THAT(Bake(example(), "exe", "brelt", "", {{"DOZURUVI_DEVICE_SSH_USER", "u\nDOZURUVI_X=1"}}),
              ::brelt::testing::FailsWithSubstr("onboard: значение DOZURUVI_DEVICE_SSH_USER для brelt.env содержит "
                                                "управляющий символ U+000A"));
}

TEST(Bake, ExecutableNamedLikeAnotherEntryIsRefused) {
  // Named like client.json, the executable would also hide the public key
  // from the check, which skips the executable's entry.
  EXPECT_THAT(Bake(example(), "exe", "client.json", "", kEnv),
              FailsWithMessage("onboard: --binary-name \"client.json\" совпадает с другим файлом установщика — "
                               "выберите brelt или brelt.exe"));
}

// ---------------------------------------------------------------- Deliver and NewToken

TEST(Deliver, LaysTheBundleUnderTheTokenFolder) {
  TempDir dir;
  fs::path web = dir / "www" / "root";
  const std::string token = "0123456789abcdef0123456789abcdef";
  auto link = Deliver(web, token, "Corvanta-installer.tar.gz", "bundle-1");
  ASSERT_THAT(link, IsOk());
  EXPECT_EQ(*link, "/" + token + "/Corvanta-installer.tar.gz");
  fs::path file = web / token / "Corvanta-installer.tar.gz";
  EXPECT_EQ(ReadFile(file), "bundle-1");
  EXPECT_FALSE(fs::exists(web / token / "Corvanta-installer.tar.gz.tmp"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(web / token).permissions() & fs::perms::all, fs::perms(0755));
#endif

  // The same path again is replaced whole.
  ASSERT_THAT(Deliver(web, token, "Corvanta-installer.tar.gz", "bundle-2"), IsOk());
  EXPECT_EQ(ReadFile(file), "bundle-2");
}

#ifndef _WIN32
// A web server must pass through every folder made on the way, whatever the
// operator's umask; folders that were there keep their modes.
TEST(Deliver, FoldersMadeOnTheWayAre0755UnderAnyUmask) {
  TempDir dir;
  fs::create_directories(dir / "existing");
  fs::permissions(dir / "existing", fs::perms(0711));
  fs::path web = dir / "existing" / "www" / "root";
  const std::string token = "0123456789abcdef0123456789abcdef";
  mode_t old = ::umask(077);
  auto link = Deliver(web, token, "setup.tgz", "b");
  ::umask(old);
  ASSERT_THAT(link, IsOk());
  for (const fs::path& p : {dir / "existing" / "www", web, web / token}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0755)) << p;
  }
  EXPECT_EQ(fs::status(dir / "existing").permissions() & fs::perms::all, fs::perms(0711));
  EXPECT_EQ(fs::status(web / token / "setup.tgz").permissions() & fs::perms::all, fs::perms(0644));
}
#endif

TEST(Deliver, RefusesUnsafeFileNamesAndWritesNothing) {
  TempDir dir;
  for (std::string_view bad : {"a/b", "a\\b", "..", ".", "", "x..tar.gz"}) {
    EXPECT_THAT(Deliver(dir.path(), "0123456789abcdef0123456789abcdef", bad, "b"),
                FailsWithMessage("onboard/deliver: имя файла недопустимого вида"))
        << bad;
  }
  EXPECT_THAT(Deliver(dir.path(), "..", "ok.tar.gz", "b"), FailsWithMessage("onboard/deliver: токен недопустимого вида"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Deliver, UnwritableWebRootIsReported) {
  TempDir dir;
  WriteFile(dir / "file", "x");  // a file where the web root's folder would go
  EXPECT_THAT(Deliver(dir / "file", "0123456789abcdef0123456789abcdef", "ok.tar.gz", "b"),
              ::brelt::testing::FailsWithSubstr("onboard/deliver: каталог токена: "));
}

TEST(NewToken, ThirtyTwoLowerHexDigitsFreshEachTime) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace brelt::onboard
