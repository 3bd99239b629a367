// `brelt onboard` as the operator runs it: the bundle read back by GNU tar
// (host) or by our own reader (wine), the host-key pin against a real sshd,
// the refusals, and what lands in the web root.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "archive/tar.h"
#include "platform/paths.h"
#include "platform/process.h"

#include "harness.h"
#include "sshd_harness.h"

namespace brelt::testing {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the extracted brelt.env, so a changed comment, order or line feed in
// the baked file fails the test.
const std::string kEnvText =
    "# brelt.env — переменные службы брельта (запекает онбординг M13).\n"
    "# Их выставляет автозапуск (launchd/ScheduledTask) при старте службы.\n"
    "DOZURUVI_DEVICE_ROOT=/root/drumla-ivanov-family\n"
    "DOZURUVI_DEVICE_SLUG=ivanov-family\n"
    "DOZURUVI_DEVICE_SSH_USER=brelt-ivanov\n"
    "DOZURUVI_LOGS_REMOTE_DIR=/var/lib/vpn-brelt-logs/ivanov-family\n";

const std::string kReminder =
    "напоминание: развёртывание сервера (drumla init/pack/install) — отдельный живой шаг на свежем сервере по "
    "IP+паролю; коробку не дорабатываем, только вызываем.\n";

std::string u8(const fs::path& p) { return platform::PathToUtf8(p); }

// Each test gets its own temporary folder with a valid profile and a fake executable, so a test
// only changes the one input it is about. The web root is not created here; brelt has to make it
// when it delivers.
class OnboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "client.json", ExampleProfileText());
    // A stand-in executable: every byte value, more than one tar block and
    // one deflate window, yet small enough to bake quickly in a debug build.
    std::string exe = "MZ";
    // 7919 is odd, so any 256 consecutive values of i give each byte value once (i = 1 gives 239).
    // With "MZ" the file is 40002 bytes, above the 512-byte tar block and the 32768-byte deflate
    // window.
    for (int i = 0; i < 40000; ++i) exe += static_cast<char>((i * 7919) % 256);
    WriteFile(exePath(), exe);
  }

  fs::path exePath() const { return dir_ / "input" / "brelt.exe"; }

  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"onboard", "--client", u8(dir_ / "client.json"), "--brelt-binary", u8(exePath()),
                                  "--web-root", u8(web())};
    // Extra flags go after the required ones, so a test passes only what differs from a plain
    // successful run.
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  fs::path web() const { return dir_ / "www"; }

  // The link path printed, checked for its form; the file it names.
  fs::path deliveredFrom(const Outcome& o, std::string_view fileName) const {
    std::smatch m;
    // Group 2 is the folder token, exactly 32 lower-case hex digits, and group 3 the file name.
    // The dot does not match a line feed, so the name ends with its line.
    std::regex re("путь ссылки: (/([0-9a-f]{32})/(.+))\n");
    EXPECT_TRUE(std::regex_search(o.out, m, re)) << o.out;
    // The failed EXPECT above does not stop the function; without this return the groups would be
    // read from a match that found nothing.
    if (m.empty()) return {};
    EXPECT_EQ(m[3].str(), fileName);
    // The printed link path maps straight onto the disk: /<token>/<name> is <web
    // root>/<token>/<name>.
    return web() / m[2].str() / platform::Utf8ToPath(m[3].str());
  }

  // The exists check must come first, because is_empty throws for a missing folder. A refused run
  // may leave no web root at all, and that counts as empty.
  bool webRootEmpty() const { return !fs::exists(web()) || fs::is_empty(web()); }

  TempDir dir_;
};

#ifndef _WIN32
platform::ProcessResult tar(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "tar";
  spec.args = args;
  // The listing shows local time and the 1970-01-01 00:00 check needs UTC; the C locale keeps the
  // output independent of the host's language.
  spec.extraEnv = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
  auto r = platform::Run(Context::Background().withTimeout(std::chrono::seconds(60)), spec);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // The EXPECT above lets the function go on, so the error case must leave before r is
  // dereferenced.
  if (!r.has_value()) return platform::ProcessResult{-1, "", ""};
  EXPECT_EQ(r->exitCode, 0) << r->err;
  return *r;
}
#endif

// Name order is byte order: brelt.env comes before brelt.exe because "n" sorts before "x", and
// client.json follows.
TEST_F(OnboardTest, BundleHoldsTheThreeEntriesInNameOrder) {
  Outcome o = RunBrelt(args({"--binary-name", "brelt.exe"}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, kReminder);
  fs::path bundle = deliveredFrom(o, "Corvanta-installer.tar.gz");
  std::string exe = ReadFile(exePath());

  // Our own reader on both builds.
  auto files = archive::ReadTarGz(ReadFile(bundle));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // Fatal on purpose of the indexing below: fewer entries would make it read past the end.
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Name, "brelt.env");
  EXPECT_EQ((*files)[1].Name, "brelt.exe");
  EXPECT_EQ((*files)[2].Name, "client.json");
  EXPECT_EQ((*files)[1].Body, exe);

#ifdef _WIN32
  GTEST_SKIP() << "GNU tar and file modes are host matters; under wine our reader checked the bundle above";
#else
  std::string size = std::to_string(exe.size());
  auto listed = tar({"-tvzf", u8(bundle)});
  std::vector<std::string> lines;
  // Splits the listing without an empty last line: the final line feed is removed together with
  // its line, and text without one is taken whole. The views point into listed.out, while lines
  // holds copies.
  for (std::string_view rest = listed.out; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  ASSERT_EQ(lines.size(), 3u) << listed.out;
  // Groups in order: mode, owner/group, size, date, time, name. The " +" allows for the padding
  // tar puts before the size.
  std::regex line(R"((\S+) (\S+) +(\d+) (\S+) (\S+) (\S+))");
  struct Want {
    const char* mode;
    const char* name;
  };
  const Want want[] = {{"-rw-------", "brelt.env"}, {"-rwxr-xr-x", "brelt.exe"}, {"-rw-------", "client.json"}};
  for (size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    EXPECT_EQ(m[1].str(), want[i].mode);
    // Owner 0/0 and a zero timestamp mean the entries carry nothing of the account or the moment
    // that baked them.
    EXPECT_EQ(m[2].str(), "0/0");
    EXPECT_EQ(m[4].str(), "1970-01-01");
    EXPECT_EQ(m[5].str(), "00:00");
    EXPECT_EQ(m[6].str(), want[i].name);
  }

  fs::path x = dir_ / "x";
  fs::create_directory(x);
  tar({"-xzf", u8(bundle), "-C", u8(x)});
  EXPECT_EQ(ReadFile(x / "brelt.exe"), exe);
  EXPECT_EQ(ReadFile(x / "brelt.env"), kEnvText);
  std::string clientJSON = ReadFile(x / "client.json");
  EXPECT_EQ(clientJSON, ExampleProfileText());  // two-space form, final line feed
  EXPECT_TRUE(clientJSON.ends_with("}\n"));
  // Closes the circle: the profile that came out of the bundle must still be one that brelt itself
  // accepts.
  Outcome check = RunBrelt({"check-config", u8(x / "client.json")});
  EXPECT_EQ(check.code, 0) << check.err;

  // Served by a web server: a world-readable file in a listable folder.
  EXPECT_EQ(fs::status(bundle).permissions() & fs::perms::all, fs::perms(0644));
  // perms::all covers only the nine rwx bits, so a setgid bit inherited from the parent folder
  // does not upset the comparison.
  EXPECT_EQ(fs::status(bundle.parent_path()).permissions() & fs::perms::all, fs::perms(0755));
#endif
}

// Without --binary-name the executable's entry is plain "brelt", which sorts ahead of "brelt.env"
// because a prefix comes before the longer name.
TEST_F(OnboardTest, DefaultNameGivesBreltFirstAndPrintsTheFullLink) {
  Outcome o = RunBrelt(args({"--file-name", ""}));  // empty means the brand's name
  ASSERT_EQ(o.code, 0) << o.err;
  fs::path bundle = deliveredFrom(o, "Corvanta-installer.tar.gz");
  auto files = archive::ReadTarGz(ReadFile(bundle));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].Name, "brelt");
  EXPECT_EQ((*files)[0].Mode, 0755u);
  EXPECT_EQ((*files)[1].Name, "brelt.env");
  EXPECT_EQ((*files)[2].Name, "client.json");

  std::string token = bundle.parent_path().filename().string();
  EXPECT_EQ(o.out, "установщик запечён (" + std::to_string(ReadFile(bundle).size()) +
                       " байт) и выложен под закрытой ссылкой\nтокен: " + token + "\nпуть ссылки: /" + token +
                       "/Corvanta-installer.tar.gz\nполная ссылка (подставить домен/адрес сервера клиента): "
                       "https://ivanov.corvanta.example/" + token + "/Corvanta-installer.tar.gz\n");
}

TEST_F(OnboardTest, PinsTheRealServersHostKey) {
  BRELT_SKIP_WITHOUT_SSHD();
  SSHServer server;
  ASSERT_TRUE(server.running());
  fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  // Links another user could plant in a shared temporary folder, at the
  // names an earlier version wrote the pin through.
  WriteFile(dir_ / "victim", "precious\n");
  fs::create_symlink(dir_ / "victim", tmp / "vpn-brelt-pin-ivanov-family");
  fs::create_symlink(dir_ / "victim", tmp / "vpn-brelt-pin-ivanov-family.tmp");
  // TMPDIR is set for the child only, so whatever brelt leaves in its temporary folder shows up in
  // tmp.
  Outcome o = RunBrelt(args({"--ssh-host", server.host(), "--ssh-port", std::to_string(server.port())}),
                       {{"TMPDIR", u8(tmp)}});
  ASSERT_EQ(o.code, 0) << o.err;
  auto files = archive::ReadTarGz(ReadFile(deliveredFrom(o, "Corvanta-installer.tar.gz")));
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 4u);
  // The pin adds a fourth entry, and "known_hosts" sorts after "client.json", so the other three
  // keep their places.
  EXPECT_EQ((*files)[3].Name, "known_hosts");
  EXPECT_EQ((*files)[3].Mode, 0600u);
  EXPECT_EQ((*files)[3].Body, server.knownHostsLine());
  // The temporary pin is gone, and nothing was written through the links.
  EXPECT_EQ(ReadFile(dir_ / "victim"), "precious\n");
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp)) {
    // symlink_status looks at the link itself; status would follow it and report the regular file
    // it points to. With the count of two below, this proves both links are still links and
    // nothing else remains.
    EXPECT_TRUE(fs::is_symlink(e.symlink_status())) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(OnboardTest, UnreachableServerStopsBeforeDelivery) {
  BRELT_SKIP_WITHOUT_SSHD();
  SSHServer server;
  ASSERT_TRUE(server.running());
  int port = server.port();
  // Starting a server and stopping it yields a port that was just in use and now has no listener,
  // so the key scan fails.
  server.Stop();
  fs::path tmp = dir_ / "tmp";
  fs::create_directory(tmp);
  Outcome o = RunBrelt(args({"--ssh-host", "127.0.0.1", "--ssh-port", std::to_string(port)}), {{"TMPDIR", u8(tmp)}});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("ОШИБКА: пин host-ключа сервера: ")) << o.err;
  EXPECT_TRUE(webRootEmpty());
  // The failed run must clean up as well: no half-made pin may stay behind.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(OnboardTest, PrivateMarkerInAnyCaseIsRefusedAndNothingDelivered) {
  for (std::string marker : {"_private", "_PRIVATE", "_PrIvAtE"}) {
    // Taken afresh in each round, so only one marker is in the profile at a time. The name
    // becomes, for example, "Ivanov_PRIVATE", while the expected message quotes the lower-case
    // form for all three.
    std::string text = ExampleProfileText();
    const std::string name = "Семья Ивановых";
    text.replace(text.find(name), name.size(), "Ivanov" + marker);
    WriteFile(dir_ / "client.json", text);
    Outcome o = RunBrelt(args());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err,
              "ОШИБКА: onboard: в установщике найден след приватного ключа (\"_private\") — корень доверия обязан "
              "остаться у нас\n");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(webRootEmpty());
  }
}

TEST_F(OnboardTest, PublicKeyNotInTheTextIsRefused) {
  // The JSON form escapes "<", so the key as written never appears in the
  // bundle's text.
  std::string text = ExampleProfileText();
  // Swaps four characters for four, so the key keeps its length: "CZiY8yWM2D3zw" becomes
  // "<iY88yWM2D3zw". If the sample profile loses this text, find returns npos and replace throws,
  // so the test cannot pass unnoticed.
  text.replace(text.find("CZiY8yWM2D3zw"), 4, "<iY8");
  WriteFile(dir_ / "client.json", text);
  Outcome o = RunBrelt(args());
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "ОШИБКА: onboard: публичный ключ подписи не попал в установщик\n");
  EXPECT_TRUE(webRootEmpty());
}

TEST_F(OnboardTest, UnsafeFileNamesAreRefused) {
  // Covers both kinds of slash, the two special folder names, and ".." inside an otherwise
  // ordinary name.
  for (std::string name : {"a/b.tgz", "a\\b.tgz", "..", ".", "x..tgz"}) {
    Outcome o = RunBrelt(args({"--file-name", name}));
    EXPECT_EQ(o.code, 1) << name;
    EXPECT_EQ(o.err, "ОШИБКА: onboard/deliver: имя файла недопустимого вида\n") << name;
    EXPECT_TRUE(webRootEmpty()) << name;
  }
}

TEST_F(OnboardTest, MissingWebRootGivesTheUsageErrorAndReadsNoFile) {
  // Neither input file exists, so reading one first would give a different error; the exact usage
  // text shows that the arguments are checked before the files.
  Outcome o = RunBrelt({"onboard", "--client", u8(dir_ / "absent.json"), "--brelt-binary", u8(dir_ / "absent")});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "ОШИБКА: использование: brelt onboard --client <client.json> --brelt-binary <файл> --web-root <каталог> "
            "[--box-root <DR_ROOT>] [--ssh-host <host> --ssh-port 22] [--binary-name brelt|brelt.exe] "
            "[--file-name ...]\n");
  EXPECT_EQ(o.out, "");
}

}  // namespace
}  // namespace brelt::testing
