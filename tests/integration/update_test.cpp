// Signed updates end to end with the program built trusting the test
// operator key: `sign-update` makes the manifest, `apply-update` replaces a
// copy of the executable given as --target (or the running executable
// itself), `rollback-update` puts the previous build back. The per-user
// folder (backup, note, replay file) is the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/paths.h"
#include "serve_harness.h"
#include "unit/command/test_support.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "update/applier.h"
#include "update/hash.h"
#include "update/manifest.h"

namespace brelt::testing {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kExeSuffix = ".exe";
#else
constexpr const char* kExeSuffix = "";
#endif

fs::path testKeyExe() { return BuildDir() / (std::string("brelt-testkey") + kExeSuffix); }

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const std::string kApplied = "обновление применено: версия 0.0.2 (ступень fleet), прежний бинарник сохранён для отката\n";
const std::string kRolledBack = "откат выполнен: вернули версию 0.0.1 (откатили с 0.0.2)\n";
const std::string kNoBackup = "откат: нет сохранённого прежнего бинарника";

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!config.unavailable().empty()) GTEST_SKIP() << config.unavailable();
    // Stand-ins for the builds: the applier treats an executable as bytes,
    // and the debug builds are too large to copy and flush in every case.
    // RunningExecutableReplacesItself works on a real executable.
    WriteFile(target, oldBytes);
    WriteFile(newExe, newBytes);
  }

  // Runs `program` (brelt-testkey unless given) with the test's per-user
  // folder; `wrapper` (a program and its arguments) runs it when given.
  Outcome run(const std::vector<std::string>& args, const fs::path& program = {},
              std::vector<std::string> wrapper = {}, EnvList env = {}) {
    platform::ProcessSpec spec;
    spec.program = platform::PathToUtf8(program.empty() ? testKeyExe() : program);
    spec.args = args;
    if (!wrapper.empty()) {
      wrapper.push_back(spec.program);
      wrapper.insert(wrapper.end(), args.begin(), args.end());
      spec.program = wrapper.front();
      spec.args.assign(wrapper.begin() + 1, wrapper.end());
    }
    spec.extraEnv = config.env();
    spec.extraEnv.insert(spec.extraEnv.end(), env.begin(), env.end());
    auto r = platform::Run(Context::Background().withTimeout(std::chrono::seconds(120)), spec);
    if (!r.has_value()) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return Outcome{r->exitCode, r->out, r->err};
  }

  // `sign-update` with the test seed; the printed manifest is saved to `name`.
  Outcome sign(const std::string& name, std::vector<std::string> more, const fs::path& binary = {}) {
    std::vector<std::string> args = {"sign-update", "--key", platform::PathToUtf8(seed()), "--binary",
                                     platform::PathToUtf8(binary.empty() ? newExe : binary)};
    args.insert(args.end(), more.begin(), more.end());
    Outcome o = run(args);
    WriteFile(dir / name, o.out);
    return o;
  }

  // A fleet manifest for the new build, to be changed and signed in-process
  // (for values the sub-command never writes).
  update::Manifest forNew(std::string version) const {
    update::Manifest m;
    m.SchemaVersion = 1;
    m.Version = std::move(version);
    m.Stage = "fleet";
    m.BinarySHA256 = update::sha256Hex(newBytes);
    m.BinarySize = static_cast<int64_t>(newBytes.size());
    m.IssuedAt = nowSeconds();
    return m;
  }

  // `m` signed over exactly its values and saved as `name`.
  void signedAsIs(const std::string& name, update::Manifest m) {
    auto key = command::testing::OperatorKey();
    auto seedSpan = std::span<const uint8_t, crypto::kEd25519SeedSize>(key.data(), crypto::kEd25519SeedSize);
    m.Signature = crypto::Base64Encode(crypto::Sign(seedSpan, update::signingBytes(m).value()).value());
    WriteFile(dir / name, m.Marshal().value());
  }

  Outcome apply(const std::string& manifest, std::vector<std::string> more = {}, const fs::path& to = {}) {
    std::vector<std::string> args = {"apply-update", "--manifest", platform::PathToUtf8(dir / manifest), "--binary",
                                     platform::PathToUtf8(newExe), "--target",
                                     platform::PathToUtf8(to.empty() ? target : to)};
    args.insert(args.end(), more.begin(), more.end());
    return run(args);
  }

  Outcome rollback() { return run({"rollback-update", "--target", platform::PathToUtf8(target)}); }

  static fs::path seed() { return command::testing::TestdataPath("operator-test.seed"); }
  fs::path backup() const { return update::updateBackupDir(target); }

  void expectRefused(const Outcome& o, const std::string& message) {
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "ОШИБКА: " + message + "\n");
    EXPECT_EQ(ReadFile(target), oldBytes);
  }

  UserConfig config;
  TempDir dir;
  fs::path target = dir / "app" / (std::string("brelt") + kExeSuffix);
  fs::path newExe = dir / (std::string("new") + kExeSuffix);
  std::string oldBytes = "MZ old build " + std::string(3000, 'o');
  std::string newBytes = "MZ new build " + std::string(5000, 'n');
};

TEST_F(UpdateTest, SignApplyAndRollBack) {
  Outcome s = sign("m.json", {"--version", "0.0.2", "--stage", "fleet", "--url", "https://example.invalid/b"});
  ASSERT_EQ(s.code, 0) << s.err;
  auto m = update::ParseManifest(s.out);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Platform, "");
  EXPECT_NE(s.out.find("\n  \"platform\": \"\",\n"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("expires_at"), std::string::npos);
  EXPECT_EQ(s.out.find("nonce"), std::string::npos);
  EXPECT_EQ(m->BinarySize, static_cast<int64_t>(newBytes.size()));
  EXPECT_LE(std::abs(m->IssuedAt - nowSeconds()), 300);

  Outcome a = apply("m.json");
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, kApplied);
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_EQ(ReadFile(backup() / "previous-binary"), oldBytes);
  std::string note = ReadFile(backup() / "rollback.json");
  EXPECT_NE(note.find("\"previous_version\": \"0.0.1\""), std::string::npos) << note;
  EXPECT_NE(note.find("\"replaced_version\": \"0.0.2\""), std::string::npos) << note;

  Outcome r = rollback();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kRolledBack);
  EXPECT_EQ(ReadFile(target), oldBytes);

  WriteFile(target, "overwritten");
  Outcome again = rollback();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, kRolledBack);
  EXPECT_EQ(ReadFile(target), oldBytes);
  EXPECT_EQ(ReadFile(backup() / "rollback.json"), note);
}

// rollback-update runs with rights the user's own processes lack, so it
// never installs what such a process could have put in its way: the backup
// in the per-user folder (where it used to be) is not looked at, and one
// beside the target goes in only with the hash its note recorded.
TEST_F(UpdateTest, PlantedBackupRefused) {
  expectRefused(rollback(), kNoBackup);

  const std::string planted = "#!/bin/sh\necho planted\n";
  fs::path userBackup = config.dir() / "update-backup";
  WriteFile(userBackup / "previous-binary", planted);
  WriteFile(userBackup / "rollback.json", "{\n  \"previous_version\": \"0.0.1\",\n  \"previous_sha256\": \"" +
                                              update::sha256Hex(planted) +
                                              "\",\n  \"replaced_version\": \"0.0.2\"\n}");
  expectRefused(rollback(), kNoBackup);

  WriteFile(backup() / "previous-binary", planted);
  expectRefused(rollback(),
                "откат: у сохранённого бинарника нет записанного хэша (rollback.json) — без проверки не "
                "устанавливаем, ничего не заменено");

  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  ASSERT_EQ(apply("m.json").code, 0);
  WriteFile(backup() / "previous-binary", planted);
  WriteFile(target, oldBytes);  // so that expectRefused can tell a change
  expectRefused(rollback(),
                "откат: сохранённый бинарник не совпадает с хэшем, записанным при сохранении (подменён или "
                "повреждён) — ничего не заменено");
  EXPECT_EQ(ReadFile(backup() / "previous-binary"), planted);
}

// A manifest applied twice finds its build in place and changes nothing, so
// the backup still holds the build before it.
TEST_F(UpdateTest, SameManifestTwice) {
  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  ASSERT_EQ(apply("m.json").out, kApplied);
  std::string note = ReadFile(backup() / "rollback.json");
  Outcome again = apply("m.json");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "обновление: версия 0.0.2 уже установлена (бинарник совпадает с манифестом), ничего не изменено\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(ReadFile(backup() / "previous-binary"), oldBytes);
  EXPECT_EQ(ReadFile(backup() / "rollback.json"), note);
  Outcome r = rollback();
  EXPECT_EQ(r.out, kRolledBack);
  EXPECT_EQ(ReadFile(target), oldBytes);
}

// Two applies to a target given by path: the second keeps what the first
// installed, and rollback names that version.
TEST_F(UpdateTest, TwoAppliesRollBackToTheFirst) {
  ASSERT_EQ(sign("m2.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  ASSERT_EQ(apply("m2.json").code, 0);
  const std::string third = "MZ third build " + std::string(4000, 't');
  WriteFile(dir / "third", third);
  ASSERT_EQ(sign("m3.json", {"--version", "0.0.3", "--stage", "fleet"}, dir / "third").code, 0);
  Outcome a = run({"apply-update", "--manifest", platform::PathToUtf8(dir / "m3.json"), "--binary",
                   platform::PathToUtf8(dir / "third"), "--target", platform::PathToUtf8(target)});
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(ReadFile(target), third);
  Outcome r = rollback();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "откат выполнен: вернули версию 0.0.2 (откатили с 0.0.3)\n");
  EXPECT_EQ(ReadFile(target), newBytes);
}

// What a killed run left beside the target and in the backup folder goes at
// the next apply.
TEST_F(UpdateTest, LeftoversOfAKilledApplyRemoved) {
  const std::vector<fs::path> left = {target.parent_path() / ".vpn-brelt-new-4821", target.parent_path() / ".vpn-brelt-rb-77",
                                      backup() / "previous-binary.tmp", backup() / "previous-binary.tmp-123"};
  for (const auto& p : left) WriteFile(p, "left behind");
  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  Outcome a = apply("m.json");
  ASSERT_EQ(a.code, 0) << a.err;
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << platform::PathToUtf8(p);
  EXPECT_EQ(ReadFile(backup() / "previous-binary"), oldBytes);
}

// A target given as a symbolic link: the program it leads to is replaced and
// the link stays.
TEST_F(UpdateTest, LinkTargetReplacesTheProgram) {
  fs::path link = dir / "bin" / target.filename();
  fs::create_directories(link.parent_path());
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  Outcome a = apply("m.json", {}, link);
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, kApplied);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_EQ(ReadFile(backup() / "previous-binary"), oldBytes);
  Outcome r = run({"rollback-update", "--target", platform::PathToUtf8(link)});
  EXPECT_EQ(r.out, kRolledBack);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(target), oldBytes);
}

#ifndef _WIN32
// Endless inputs under a memory limit: the manifest is read up to 64 KiB and
// the binary is streamed up to its signed size, so each ends in the one-line
// error. (Reading either whole ran out of memory without one.) Sanitizer
// builds reserve their shadow memory up front and cannot live under an
// address-space limit; there AddressSanitizer's own cap on one allocation
// stands in for it.
TEST_F(UpdateTest, EndlessInputsEndInAnError) {
  std::vector<std::string> limit;
  EnvList env;
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back({"ASAN_OPTIONS", std::string(asan ? asan : "") + ":max_allocation_size_mb=48"});
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reserves its shadow memory up front; no address-space limit fits it";
#else
  limit = {"prlimit", "--as=" + std::to_string(256u << 20), "--"};
#endif
  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  struct Case {
    std::string manifest, binary, message;
  };
  for (const Case& c : {Case{platform::PathToUtf8(dir / "m.json"), "/dev/zero",
                             "обновление: размер скачанного бинарника не совпадает с манифестом"},
                        Case{"/dev/zero", platform::PathToUtf8(newExe),
                             "манифест: файл больше 64 КиБ — это не манифест обновления"}}) {
    SCOPED_TRACE(c.binary);
    Outcome o = run({"apply-update", "--manifest", c.manifest, "--binary", c.binary, "--target",
                     platform::PathToUtf8(target)},
                    {}, limit, env);
    expectRefused(o, c.message);
  }
  EXPECT_FALSE(fs::exists(backup()));
}
#endif

TEST_F(UpdateTest, SameVersionRefused) {
  ASSERT_EQ(sign("m.json", {"--version", "0.0.1", "--stage", "fleet"}).code, 0);
  expectRefused(apply("m.json"), "обновление: версия не новее установленной, а allow_downgrade не задан");
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(UpdateTest, DowngradeNeedsExpiryAtSigning) {
  Outcome s = sign("m.json", {"--version", "0.0.0", "--stage", "fleet", "--allow-downgrade"});
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err,
            "ОШИБКА: sign-update: --allow-downgrade требует --expires-in (срок, после которого манифест отката "
            "вперёд недействителен)\n");
}

TEST_F(UpdateTest, DowngradeAppliedOnce) {
  Outcome s = sign("m.json", {"--version", "0.0.0", "--stage", "fleet", "--allow-downgrade", "--expires-in", "24h"});
  ASSERT_EQ(s.code, 0) << s.err;
  auto m = update::ParseManifest(s.out).value();
  EXPECT_TRUE(m.AllowDowngrade);
  EXPECT_EQ(m.ExpiresAt, m.IssuedAt + 24 * 3600);
  EXPECT_EQ(m.Nonce.size(), 32u);

  Outcome a = apply("m.json");
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(ReadFile(target), newBytes);
  WriteFile(target, oldBytes);
  expectRefused(apply("m.json"), "команда: уже исполнялась (replay)");
}

TEST_F(UpdateTest, ReplayRefusedAfterAFailedFirstAttempt) {
  ASSERT_EQ(sign("m.json", {"--version", "0.0.0", "--stage", "fleet", "--allow-downgrade", "--expires-in", "1h"}).code,
            0);
  // The first run fails after the nonce is spent: its backup folder is taken by a file.
  WriteFile(backup(), "a file where the backup folder should be");
  Outcome first = apply("m.json");
  EXPECT_EQ(first.code, 1);
  EXPECT_NE(first.err.find("ОШИБКА: обновление: каталог бэкапа: "), std::string::npos) << first.err;
  fs::remove(backup());
  expectRefused(apply("m.json"), "команда: уже исполнялась (replay)");
}

TEST_F(UpdateTest, ExpiryBindsOnlyDowngrades) {
  update::Manifest down = forNew("0.0.0");
  down.AllowDowngrade = true;
  down.ExpiresAt = nowSeconds() - 3600;
  down.Nonce = "00112233445566778899aabbccddeeff";
  signedAsIs("down.json", down);
  expectRefused(apply("down.json"), "обновление: манифест просрочен (expires_at в прошлом)");

  update::Manifest up = forNew("0.0.2");
  up.ExpiresAt = nowSeconds() - 3600;
  up.Nonce = "00112233445566778899aabbccddeeff";
  signedAsIs("up.json", up);
  Outcome a = apply("up.json");
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, kApplied);
  EXPECT_EQ(ReadFile(target), newBytes);
}

TEST_F(UpdateTest, CanaryOnlyOnCanaryMachines) {
  ASSERT_EQ(sign("canary.json", {"--version", "0.0.2", "--stage", "canary"}).code, 0);
  const std::string notHere = "обновление: ступень не для этой машины (флот ждёт обкатки Зорвой)";
  expectRefused(apply("canary.json"), notHere);
  expectRefused(apply("canary.json", {"--role", "fleet"}), notHere);
  expectRefused(apply("canary.json", {"--role", "Canary"}), notHere);
  std::string profile = ExampleProfileText();
  size_t role = profile.find(",\n  \"role\": \"fleet\"");
  ASSERT_NE(role, std::string::npos);
  profile.erase(role, std::string(",\n  \"role\": \"fleet\"").size());
  WriteFile(dir / "client.json", profile);
  expectRefused(apply("canary.json", {"--client", platform::PathToUtf8(dir / "client.json")}), notHere);

  Outcome a = apply("canary.json", {"--role", "canary"});
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, "обновление применено: версия 0.0.2 (ступень canary), прежний бинарник сохранён для отката\n");
}

TEST_F(UpdateTest, FleetAppliesOnACanary) {
  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  Outcome a = apply("m.json", {"--role", "canary"});
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(ReadFile(target), newBytes);
}

TEST_F(UpdateTest, OtherPlatformRefused) {
  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet", "--platform", "linux/amd64"}).code, 0);
  expectRefused(apply("m.json"), "обновление: манифест для другой платформы (не для этой ОС/архитектуры)");
  ASSERT_EQ(sign("w.json", {"--version", "0.0.2", "--stage", "fleet", "--platform", "windows/amd64"}).code, 0);
  EXPECT_EQ(apply("w.json").code, 0);
}

TEST_F(UpdateTest, SizeAndHash) {
  WriteFile(dir / "other", "not the executable that will be offered");
  ASSERT_EQ(sign("other.json", {"--version", "0.0.2", "--stage", "fleet"}, dir / "other").code, 0);
  expectRefused(apply("other.json"), "обновление: размер скачанного бинарника не совпадает с манифестом");

  update::Manifest wrong = forNew("0.0.2");
  wrong.BinarySHA256 = update::sha256Hex("not the executable that will be offered");
  signedAsIs("wrong.json", wrong);
  expectRefused(apply("wrong.json"), "обновление: хэш скачанного бинарника не совпадает с манифестом");
  EXPECT_FALSE(fs::exists(backup()));

  update::Manifest sizeless = forNew("0.0.2");
  sizeless.BinarySize = 0;
  sizeless.BinarySHA256 = update::sha256Hex(newBytes);
  for (char& c : sizeless.BinarySHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  signedAsIs("sizeless.json", sizeless);
  Outcome a = apply("sizeless.json");
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(ReadFile(target), newBytes);
}

TEST_F(UpdateTest, UsageAndUntrustedBuild) {
  Outcome u = run({"apply-update", "--manifest", "m.json"});
  EXPECT_EQ(u.code, 1);
  EXPECT_EQ(u.err,
            "ОШИБКА: использование: brelt apply-update --manifest <файл> --binary <файл> [--client <client.json>] "
            "[--role canary|fleet] [--target <путь>]\n");
  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  Outcome plain = run({"apply-update", "--manifest", platform::PathToUtf8(dir / "m.json"), "--binary",
                       platform::PathToUtf8(newExe), "--target", platform::PathToUtf8(target)},
                      BreltPath());
  EXPECT_EQ(plain.code, 1);
  EXPECT_EQ(plain.err, "ОШИБКА: команда: публичный ключ проверки не вшит (канал закрыт)\n");
  EXPECT_EQ(ReadFile(target), oldBytes);
}

// Without --target the running executable replaces itself. On Windows it
// cannot be renamed over while it runs: it is moved aside, and what was set
// aside goes at a later run.
TEST_F(UpdateTest, RunningExecutableReplacesItself) {
  // The sanitized debug build is some 230 MB, and the backup copy is flushed
  // to the disk in full; on a shared CI disk that alone takes minutes.
  constexpr uintmax_t kLargestCopied = 64u << 20;
  if (fs::file_size(testKeyExe()) > kLargestCopied) {
    GTEST_SKIP() << "исполняемый файл этой сборки больше 64 МиБ (отладочная сборка с санитайзерами); "
                    "проверяется в сборке release и под wine";
  }
  fs::remove(target);
  fs::copy_file(testKeyExe(), target);
  const std::string exeHash = update::sha256Hex(ReadFile(target));
  ASSERT_EQ(sign("m.json", {"--version", "0.0.2", "--stage", "fleet"}).code, 0);
  Outcome a = run({"apply-update", "--manifest", platform::PathToUtf8(dir / "m.json"), "--binary",
                   platform::PathToUtf8(newExe)},
                  target);
  ASSERT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(a.out, kApplied);
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_EQ(update::sha256Hex(ReadFile(backup() / "previous-binary")), exeHash);

  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      out.push_back(platform::PathToUtf8(e.path().filename()));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string exeName = platform::PathToUtf8(target.filename());
  const std::string backupName = platform::PathToUtf8(backup().filename());
  // Windows (and wine) refuse to rename over a running executable and to
  // delete it: it was moved aside and stays there while it runs. Elsewhere
  // the rename replaced it directly. The backup folder lies beside it.
  std::vector<std::string> after = names();
#ifdef _WIN32
  ASSERT_EQ(after.size(), 3u);
  std::string aside;
  for (const auto& n : after) {
    if (n != exeName && n != backupName) aside = n;
  }
  EXPECT_TRUE(aside.starts_with(".vpn-brelt-old-")) << aside;
  EXPECT_EQ(update::sha256Hex(ReadFile(target.parent_path() / aside)), exeHash);
#else
  EXPECT_EQ(after, (std::vector<std::string>{exeName, backupName}));
#endif

  // A later run cleans up before it checks anything; this one is refused.
  ASSERT_EQ(sign("same.json", {"--version", "0.0.1", "--stage", "fleet"}).code, 0);
  EXPECT_EQ(apply("same.json").code, 1);
  EXPECT_EQ(names(), (std::vector<std::string>{exeName, backupName}));

  // Rolling back puts the running executable's bytes back, checked against
  // the hash taken when they were copied.
  Outcome r = rollback();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "откат выполнен: вернули версию 0.0.1 (откатили с 0.0.2)\n");
  EXPECT_EQ(update::sha256Hex(ReadFile(target)), exeHash);
}

}  // namespace
}  // namespace brelt::testing
