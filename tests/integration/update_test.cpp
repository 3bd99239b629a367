// Signed updates end to end with the program built trusting the test
// operator key: `sign-update` makes the manifest, `apply-update` replaces a
// copy of the executable given as --target (or the running executable
// itself), `rollback-update` puts the previous build back. The per-user
// folder (backup, note, replay file) is the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/paths.h"
#include "serve_harness.h"
#include "unit/command/test_support.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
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

  // Runs `program` (brelt-testkey unless given) with the test's per-user folder.
  Outcome run(const std::vector<std::string>& args, const fs::path& program = {}) {
    platform::ProcessSpec spec;
    spec.program = platform::PathToUtf8(program.empty() ? testKeyExe() : program);
    spec.args = args;
    spec.extraEnv = config.env();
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
  fs::path backup() const { return config.dir() / "update-backup"; }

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

TEST_F(UpdateTest, RollbackWithoutBackupOrNote) {
  expectRefused(rollback(), "откат: нет сохранённого прежнего бинарника");
  WriteFile(backup() / "previous-binary", "previous");
  Outcome r = rollback();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "откат выполнен\n");
  EXPECT_EQ(ReadFile(target), "previous");
}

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
  Outcome first = apply("m.json", {}, dir / "missing" / "brelt");
  EXPECT_EQ(first.code, 1);
  EXPECT_NE(first.err.find("ОШИБКА: обновление: не создать временный файл: "), std::string::npos) << first.err;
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
    return out;
  };
  // Windows (and wine) refuse to rename over a running executable and to
  // delete it: it was moved aside and stays there while it runs. Elsewhere
  // the rename replaced it directly.
  std::vector<std::string> after = names();
#ifdef _WIN32
  ASSERT_EQ(after.size(), 2u);
  std::string aside = after[0] == platform::PathToUtf8(target.filename()) ? after[1] : after[0];
  EXPECT_TRUE(aside.starts_with(".vpn-brelt-old-")) << aside;
  EXPECT_EQ(update::sha256Hex(ReadFile(target.parent_path() / aside)), exeHash);
#else
  EXPECT_EQ(after.size(), 1u);
#endif

  // A later run cleans up before it checks anything; this one is refused.
  ASSERT_EQ(sign("same.json", {"--version", "0.0.1", "--stage", "fleet"}).code, 0);
  EXPECT_EQ(apply("same.json").code, 1);
  EXPECT_EQ(names(), std::vector<std::string>{platform::PathToUtf8(target.filename())});
}

}  // namespace
}  // namespace brelt::testing
