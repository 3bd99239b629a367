#include "update/applier.h"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "command/errors.h"
#include "platform/paths.h"
#include "support/support.h"
#include "test_keys.h"
#include "update/errors.h"
#include "update/hash.h"

namespace brelt::update {
namespace {

namespace fs = std::filesystem;
using brelt::testing::FailsWith;
using brelt::testing::FailsWithMessage;
using brelt::testing::FailsWithSubstr;
using brelt::testing::IsOk;
using brelt::testing::ReadFile;
using brelt::testing::TempDir;
using brelt::testing::WriteFile;
using namespace std::chrono_literals;

constexpr int64_t kNow = 1700000000;  // 2023-11-14T22:13:20Z

// A target executable, a downloaded new one and a manifest signed with the
// test operator key; the clock stands still at kNow.
class ApplierTest : public ::testing::Test {
 public:
  void SetUp() override {
    WriteFile(target, oldBytes);
    WriteFile(newFile, newBytes);
    guard = command::NewReplayGuard("").value();
  }

  Applier applier() const {
    Applier a;
    a.Target = target;
    a.BackupDir = backupDir;
    a.CurrentVersion = "1.0.0";
    a.Verifier = TrustedVerifier().value();
    a.Replay = guard;
    a.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); };
    return a;
  }

  // A manifest for newBytes, signed over exactly the values given.
  Manifest manifest(std::string version, const std::function<void(Manifest&)>& change = {}) const {
    Manifest m;
    m.SchemaVersion = 1;
    m.Version = std::move(version);
    m.Stage = "fleet";
    m.BinarySHA256 = sha256Hex(newBytes);
    m.BinarySize = static_cast<int64_t>(newBytes.size());
    m.IssuedAt = kNow;
    if (change) change(m);
    return testing::SignedAsIs(m, testing::OperatorKey());
  }

  Manifest downgrade(int64_t expiresAt = kNow + 3600) const {
    return manifest("0.9.0", [&](Manifest& m) {
      m.AllowDowngrade = true;
      m.ExpiresAt = expiresAt;
      m.Nonce = "0123456789abcdef0123456789abcdef";
    });
  }

  // Names in the target's folder other than the target itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      if (e.path() != target) names.push_back(platform::PathToUtf8(e.path().filename()));
    }
    return names;
  }

  void expectUntouched() const {
    EXPECT_EQ(ReadFile(target), oldBytes);
    EXPECT_FALSE(fs::exists(backupDir));
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }

  TempDir dir;
  fs::path target = dir / "app" / "brelt.exe";
  fs::path newFile = dir / "dl" / "new.exe";
  fs::path backupDir = dir / "cfg" / "update-backup";
  std::string oldBytes = "MZ old build " + std::string(70000, 'o');
  std::string newBytes = "MZ new build " + std::string(90000, 'n');
  std::shared_ptr<command::ReplayGuard> guard;
};

TEST_F(ApplierTest, AppliesAndKeepsThePreviousBuild) {
  ASSERT_THAT(applier().Apply(newFile, manifest("1.1.0")), IsOk());
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), oldBytes);
  EXPECT_EQ(ReadFile(backupDir / "rollback.json"),
            "{\n  \"previous_version\": \"1.0.0\",\n  \"replaced_version\": \"1.1.0\",\n"
            "  \"replaced_at\": \"2023-11-14T22:13:20Z\"\n}");
  EXPECT_TRUE(leftovers().empty());
  RollbackNote note = applier().RollbackInfo();
  EXPECT_TRUE(note.Found);
  EXPECT_EQ(note.PreviousVersion, "1.0.0");
  EXPECT_EQ(note.ReplacedVersion, "1.1.0");
#ifndef _WIN32
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(target), 0755u);
  EXPECT_EQ(mode(backupDir), 0700u);
  EXPECT_EQ(mode(backupDir / "previous-binary"), 0755u);
  EXPECT_EQ(mode(backupDir / "rollback.json"), 0600u);
#endif
}

TEST_F(ApplierTest, AnEarlierBackupIsReplaced) {
  WriteFile(backupDir / "previous-binary", "older still");
  WriteFile(backupDir / "previous-binary.tmp", "leftover of a failed copy");
  ASSERT_THAT(applier().Apply(newFile, manifest("1.1.0")), IsOk());
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), oldBytes);
}

struct RefusalCase {
  const char* name;
  std::function<Manifest(const ApplierTest&)> manifest;
  std::function<void(Applier&)> setup;
  std::string message;
};

class ApplierRefusalTest : public ApplierTest, public ::testing::WithParamInterface<RefusalCase> {
};

// Each refusal comes before anything on the disk changes.
TEST_P(ApplierRefusalTest, RefusedWithTheTargetUntouched) {
  Applier a = applier();
  if (GetParam().setup) GetParam().setup(a);
  EXPECT_THAT(a.Apply(newFile, GetParam().manifest(*this)), FailsWithMessage(GetParam().message));
  expectUntouched();
}

const std::string kNotNewer = "обновление: версия не новее установленной, а allow_downgrade не задан";
const std::string kNeedsExpiry = "обновление: allow_downgrade требует expires_at и nonce (иначе воспроизводим вечно)";

INSTANTIATE_TEST_SUITE_P(
    Apply, ApplierRefusalTest,
    ::testing::Values(
        RefusalCase{"NoVerifier", [](const ApplierTest& t) { return t.manifest("1.1.0"); },
                    [](Applier& a) { a.Verifier.reset(); }, "обновление: подпись отсутствует"},
        RefusalCase{"Unsigned",
                    [](const ApplierTest& t) {
                      Manifest m = t.manifest("1.1.0");
                      m.Signature.clear();
                      return m;
                    },
                    {}, "обновление: подпись отсутствует"},
        RefusalCase{"ChangedAfterSigning",
                    [](const ApplierTest& t) {
                      Manifest m = t.manifest("1.1.0");
                      m.Version = "1.2.0";
                      return m;
                    },
                    {}, "обновление: подпись неверна или поставлена чужим ключом"},
        RefusalCase{"NoVersion", [](const ApplierTest& t) { return t.manifest(""); }, {},
                    "обновление: не указана версия"},
        RefusalCase{"BadVersion", [](const ApplierTest& t) { return t.manifest("1.1"); }, {},
                    "обновление: версия не похожа на x.y.z: \"1.1\""},
        RefusalCase{"OtherPlatform",
                    [](const ApplierTest& t) {
                      return t.manifest(
                          "1.1.0", [](Manifest& m) { m.Platform = "linux/amd64"; });
                    },
                    {}, "обновление: манифест для другой платформы (не для этой ОС/архитектуры)"},
        RefusalCase{"SizeDiffers",
                    [](const ApplierTest& t) {
                      return t.manifest("1.1.0",
                                                                                [](Manifest& m) { m.BinarySize += 1; });
                    },
                    {}, "обновление: размер скачанного бинарника не совпадает с манифестом"},
        RefusalCase{"WrongHash",
                    [](const ApplierTest& t) {
                      return t.manifest(
                          "1.1.0", [](Manifest& m) { m.BinarySHA256 = sha256Hex("something else"); });
                    },
                    {}, "обновление: хэш скачанного бинарника не совпадает с манифестом"},
        RefusalCase{"HashNotHex",
                    [](const ApplierTest& t) {
                      return t.manifest(
                          "1.1.0", [](Manifest& m) { m.BinarySHA256 = "not hex"; });
                    },
                    {}, "обновление: хэш скачанного бинарника не совпадает с манифестом"},
        RefusalCase{"CurrentVersionUnreadable", [](const ApplierTest& t) { return t.manifest("1.1.0"); },
                    [](Applier& a) { a.CurrentVersion = "dev"; },
                    "обновление: не разобрать текущую версию \"dev\": обновление: версия не похожа на x.y.z: \"dev\""},
        RefusalCase{"SameVersion", [](const ApplierTest& t) { return t.manifest("1.0.0"); }, {},
                    kNotNewer},
        RefusalCase{"SameVersionOtherSpelling",
                    [](const ApplierTest& t) { return t.manifest("01.0.00"); }, {}, kNotNewer},
        RefusalCase{"Older", [](const ApplierTest& t) { return t.manifest("0.9.9"); }, {},
                    kNotNewer},
        RefusalCase{"DowngradeWithoutNonce",
                    [](const ApplierTest& t) {
                      return t.manifest("0.9.0", [](Manifest& m) {
                        m.AllowDowngrade = true;
                        m.ExpiresAt = kNow + 60;
                      });
                    },
                    {}, kNeedsExpiry},
        RefusalCase{"DowngradeWithoutExpiry",
                    [](const ApplierTest& t) {
                      return t.manifest("0.9.0", [](Manifest& m) {
                        m.AllowDowngrade = true;
                        m.Nonce = "0123456789abcdef0123456789abcdef";
                      });
                    },
                    {}, kNeedsExpiry},
        RefusalCase{"DowngradeExpired",
                    [](const ApplierTest& t) { return t.downgrade(kNow - 1); }, {},
                    "обновление: манифест просрочен (expires_at в прошлом)"},
        RefusalCase{"ForeignKey", [](const ApplierTest& t) { return t.manifest("1.1.0"); },
                    [](Applier& a) {
                      std::vector<uint8_t> seed(32, 9);
                      a.Verifier = NewVerifier(crypto::KeyFromSeed(std::span<const uint8_t, 32>(seed.data(), 32)).value()).value();
                    },
                    "обновление: подпись неверна или поставлена чужим ключом"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ApplierTest, MissingDownloadIsReported) {
  fs::remove(newFile);
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0")),
              FailsWithSubstr("обновление: не прочитать скачанный бинарник: открыть "));
  expectUntouched();
}

TEST_F(ApplierTest, PlatformRules) {
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0", [](Manifest& m) { m.Platform = "windows/amd64"; })), IsOk());
  Applier arm = applier();
  arm.Platform = "windows/arm64";
  arm.CurrentVersion = "1.1.0";
  EXPECT_THAT(arm.Apply(newFile, manifest("1.2.0", [](Manifest& m) { m.Platform = "windows/amd64"; })),
              FailsWith(ErrOtherPlatform));
  EXPECT_THAT(arm.Apply(newFile, manifest("1.2.0")), IsOk());
}

TEST_F(ApplierTest, SizeZeroOrLessIsNotCompared) {
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0", [](Manifest& m) { m.BinarySize = 0; })), IsOk());
  Applier next = applier();
  next.CurrentVersion = "1.1.0";
  EXPECT_THAT(next.Apply(newFile, manifest("1.2.0", [](Manifest& m) { m.BinarySize = -5; })), IsOk());
  EXPECT_EQ(ReadFile(target), newBytes);
}

// Expiry and nonce bind only a downgrade: an upgrade past its expiry is
// applied, and its nonce is not used up.
TEST_F(ApplierTest, ExpiredUpgradeApplied) {
  Manifest m = manifest("1.1.0", [](Manifest& m) {
    m.ExpiresAt = kNow - 3600;
    m.Nonce = "0123456789abcdef0123456789abcdef";
  });
  EXPECT_THAT(applier().Apply(newFile, m), IsOk());
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_THAT(guard->Reserve(m.Nonce, kNow + 10, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))),
              IsOk());
}

TEST_F(ApplierTest, DowngradeAppliedOnceUpToItsLastSecond) {
  Manifest m = downgrade(kNow);
  ASSERT_THAT(applier().Apply(newFile, m), IsOk());
  EXPECT_EQ(ReadFile(target), newBytes);
  WriteFile(target, oldBytes);
  EXPECT_THAT(applier().Apply(newFile, m),
              ::testing::AllOf(FailsWith(command::ErrReplay), FailsWithMessage("команда: уже исполнялась (replay)")));
  EXPECT_EQ(ReadFile(target), oldBytes);
}

// The nonce is spent at the reservation: a run that fails later does not
// leave the manifest usable again.
TEST_F(ApplierTest, ReplayRefusedAfterAFailedFirstAttempt) {
  Applier broken = applier();
  broken.Target = dir / "no-such-folder" / "brelt.exe";
  EXPECT_THAT(broken.Apply(newFile, downgrade()), FailsWithSubstr("обновление: не создать временный файл: "));
  EXPECT_THAT(applier().Apply(newFile, downgrade()), FailsWith(command::ErrReplay));
  expectUntouched();
}

TEST_F(ApplierTest, DowngradeWithoutReplayStore) {
  Applier a = applier();
  a.Replay.reset();
  EXPECT_THAT(a.Apply(newFile, downgrade()), IsOk());
}

TEST_F(ApplierTest, BackupFailureLeavesTheTarget) {
  WriteFile(dir / "cfg", "a file where the folder should be");
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0")), FailsWithSubstr("обновление: каталог бэкапа: "));
  EXPECT_EQ(ReadFile(target), oldBytes);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ApplierTest, RollbackWithoutBackup) {
  EXPECT_THAT(applier().Rollback(), FailsWithMessage("откат: нет сохранённого прежнего бинарника"));
  EXPECT_FALSE(applier().RollbackInfo().Found);
  EXPECT_EQ(ReadFile(target), oldBytes);
}

TEST_F(ApplierTest, RollbackRestoresAndRepeats) {
  ASSERT_THAT(applier().Apply(newFile, manifest("1.1.0")), IsOk());
  std::string note = ReadFile(backupDir / "rollback.json");
  ASSERT_THAT(applier().Rollback(), IsOk());
  EXPECT_EQ(ReadFile(target), oldBytes);
  WriteFile(target, "damaged");
  ASSERT_THAT(applier().Rollback(), IsOk());
  EXPECT_EQ(ReadFile(target), oldBytes);
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), oldBytes);
  EXPECT_EQ(ReadFile(backupDir / "rollback.json"), note);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ApplierTest, RollbackNoteMissingOrDamaged) {
  WriteFile(backupDir / "previous-binary", oldBytes);
  EXPECT_FALSE(applier().RollbackInfo().Found);
  WriteFile(backupDir / "rollback.json", "{\"previous_version\": 1");
  EXPECT_FALSE(applier().RollbackInfo().Found);
  WriteFile(backupDir / "rollback.json", "{\"previous_version\": 1}");
  EXPECT_FALSE(applier().RollbackInfo().Found);
  WriteFile(target, newBytes);
  EXPECT_THAT(applier().Rollback(), IsOk());
  EXPECT_EQ(ReadFile(target), oldBytes);
}

TEST_F(ApplierTest, RollbackIntoMissingFolderRemovesNothing) {
  WriteFile(backupDir / "previous-binary", oldBytes);
  Applier a = applier();
  a.Target = dir / "gone" / "brelt.exe";
  EXPECT_THAT(a.Rollback(), FailsWithSubstr("откат: временный файл: "));
}

TEST(CopyFileTest, ReplacesThroughATemporaryName) {
  TempDir dir;
  WriteFile(dir / "from", "payload");
  WriteFile(dir / "to", "old");
  EXPECT_THAT(copyFile(dir / "from", dir / "to", 0640), IsOk());
  EXPECT_EQ(ReadFile(dir / "to"), "payload");
  EXPECT_FALSE(fs::exists(dir / "to.tmp"));
  EXPECT_THAT(copyFile(dir / "absent", dir / "to", 0640), FailsWithSubstr("открыть "));
  EXPECT_EQ(ReadFile(dir / "to"), "payload");
}

TEST(PathsTest, InThePerUserFolder) {
  auto cfg = platform::BreltConfigDir();
  ASSERT_THAT(cfg, IsOk());
  EXPECT_EQ(updateBackupDir().value(), *cfg / "update-backup");
  EXPECT_EQ(updateReplayPath(), *cfg / "update-replay.jsonl");
#ifndef _WIN32
  brelt::testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  brelt::testing::ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(updateBackupDir().has_value());
  EXPECT_EQ(updateReplayPath(), fs::path());
#endif
}

#ifndef _WIN32
// The process is killed (SIGKILL, no clean-up of any kind) at each boundary
// between steps that change the disk. Whatever the moment, the target path
// holds the complete old or the complete new executable.
class CrashTest : public ApplierTest {
 protected:
  // Runs `work` in a child that kills itself when `step` is reached; true
  // when it died that way.
  bool killedAt(std::string_view step, const std::function<Status(Applier&)>& work) {
    pid_t pid = fork();
    if (pid == 0) {
      Applier a = applier();
      a.OnStep = [&](std::string_view s) {
        if (s == step) raise(SIGKILL);
      };
      (void)work(a);  // only the step matters; a result would not leave the child
      _exit(3);  // the step was never reached
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::string targetHash() const { return sha256Hex(ReadFile(target)); }

  void removeTemporaries() const {
    for (const auto& name : leftovers()) fs::remove(target.parent_path() / name);
  }
};

TEST_F(CrashTest, ApplyKilledAtEveryStep) {
  const std::string oldHash = sha256Hex(oldBytes), newHash = sha256Hex(newBytes);
  for (std::string_view step : {"temp-created", "temp-written", "temp-closed", "temp-executable", "temp-verified",
                                "backup-saved", "note-written", "replaced"}) {
    SCOPED_TRACE(step);
    WriteFile(target, oldBytes);
    fs::remove_all(backupDir);
    removeTemporaries();
    Manifest m = manifest("1.1.0");
    ASSERT_TRUE(killedAt(step, [&](Applier& a) { return a.Apply(newFile, m); }));
    EXPECT_EQ(targetHash(), step == "replaced" ? newHash : oldHash);
    // What was left beside the target is never the target itself: at most the
    // temporary file, which the next run does not mistake for anything.
    for (const auto& name : leftovers()) EXPECT_TRUE(name.starts_with(".vpn-brelt-new-")) << name;
  }
}

TEST_F(CrashTest, RollbackKilledAtEveryStep) {
  const std::string oldHash = sha256Hex(oldBytes), newHash = sha256Hex(newBytes);
  WriteFile(backupDir / "previous-binary", oldBytes);
  for (std::string_view step : {"temp-created", "temp-written", "temp-closed", "temp-executable", "replaced"}) {
    SCOPED_TRACE(step);
    WriteFile(target, newBytes);
    removeTemporaries();
    ASSERT_TRUE(killedAt(step, [](Applier& a) { return a.Rollback(); }));
    EXPECT_EQ(targetHash(), step == "replaced" ? oldHash : newHash);
  }
}
#endif

}  // namespace
}  // namespace brelt::update
