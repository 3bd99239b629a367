/*
 * Tests replacing an executable with a signed download and rolling it back, using real files in a
 * temporary folder. The fixture lays out an old build, a new one and a signed manifest; each test
 * runs Apply or Rollback and then reads the target, the backup, its note and any stray files.
 * Successive appliers in a test share the disk and one replay guard, so a test that applies the
 * same build again usually has to restore the old bytes first. Refusals and planted backups run
 * from tables, and on POSIX systems forked children are killed at named steps to check what an
 * interrupted run leaves.
 */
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
    // One guard serves the whole test, so a nonce spent through one applier is known to the next.
    guard = command::NewReplayGuard("").value();
  }

  // Builds a new Applier on each call, as a separate run would have. CurrentVersion stays 1.0.0
  // even after an update has been applied, so a test that needs the later version sets it itself.
  Applier applier() const {
    Applier a;
    a.Target = target;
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
    // The change comes before signing, so altered fields are still covered by a valid signature. A
    // test that wants a broken signature has to edit the manifest this returns.
    if (change) change(m);
    return testing::SignedAsIs(m, testing::OperatorKey());
  }

  // Lowers the version and supplies what a downgrade must carry: the permission, an expiry (an
  // hour after kNow by default) and a nonce. The nonce is the same on each call, so two manifests
  // made here count as one to the replay guard.
  Manifest downgrade(int64_t expiresAt = kNow + 3600) const {
    return manifest("0.9.0", [&](Manifest& m) {
      m.AllowDowngrade = true;
      m.ExpiresAt = expiresAt;
      m.Nonce = "0123456789abcdef0123456789abcdef";
    });
  }

  // Names in the target's folder other than the target and its backup
  // folder, and in the backup folder other than the backup and its note.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) {
      if (e.path() != target && e.path() != backupDir) names.push_back(platform::PathToUtf8(e.path().filename()));
    }
    // The backup path may be missing or, in some tests, a plain file; iterating over either would
    // throw.
    if (!fs::is_directory(backupDir)) return names;
    for (const auto& e : fs::directory_iterator(backupDir)) {
      std::string name = platform::PathToUtf8(e.path().filename());
      if (name != "previous-binary" && name != "rollback.json") names.push_back(name);
    }
    return names;
  }

  // A backup with a note recording `recorded` as its hash.
  void plantBackup(const std::string& bytes, const std::string& recorded) const {
    WriteFile(backupDir / "previous-binary", bytes);
    // The note leaves out replaced_sha256, so rollback has to manage with previous_sha256 alone.
    WriteFile(backupDir / "rollback.json", "{\"previous_version\": \"1.0.0\", \"previous_sha256\": \"" + recorded +
                                               "\", \"replaced_version\": \"1.1.0\"}");
  }

  void expectUntouched() const {
    EXPECT_EQ(ReadFile(target), oldBytes);
    // A missing backup folder shows that the run stopped before its backup step, not merely before
    // the replacement.
    EXPECT_FALSE(fs::exists(backupDir));
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }

  // Must be declared before the paths below, which are initialised from it. The download gets a
  // folder of its own, so it does not turn up among the leftovers beside the target.
  TempDir dir;
  fs::path target = dir / "app" / "brelt.exe";
  fs::path newFile = dir / "dl" / "new.exe";
  fs::path backupDir = dir / "app" / "brelt.exe.update-backup";
  // The builds differ in length as well as content: 13 + 70000 = 70013 bytes here and 13 + 90000 =
  // 90013 for the new one.
  std::string oldBytes = "MZ old build " + std::string(70000, 'o');
  std::string newBytes = "MZ new build " + std::string(90000, 'n');
  std::shared_ptr<command::ReplayGuard> guard;
};

TEST_F(ApplierTest, AppliesAndKeepsThePreviousBuild) {
  ASSERT_EQ(applier().Apply(newFile, manifest("1.1.0")), ApplyResult::Replaced);
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), oldBytes);
  // The note is compared as a whole string, so key order, indentation and the missing final
  // newline all count. The time comes from the fixed clock, written in UTC.
  EXPECT_EQ(ReadFile(backupDir / "rollback.json"),
            "{\n  \"previous_version\": \"1.0.0\",\n  \"previous_sha256\": \"" + sha256Hex(oldBytes) +
                "\",\n  \"replaced_version\": \"1.1.0\",\n  \"replaced_sha256\": \"" + sha256Hex(newBytes) +
                "\",\n  \"replaced_at\": \"2023-11-14T22:13:20Z\"\n}");
  EXPECT_TRUE(leftovers().empty());
  RollbackNote note = applier().RollbackInfo();
  EXPECT_TRUE(note.Found);
  EXPECT_EQ(note.PreviousVersion, "1.0.0");
  EXPECT_EQ(note.PreviousSHA256, sha256Hex(oldBytes));
  EXPECT_EQ(note.ReplacedVersion, "1.1.0");
  EXPECT_EQ(note.ReplacedSHA256, sha256Hex(newBytes));
#ifndef _WIN32
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
    // sticky, so an unexpected special bit fails the comparison too.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(target), 0755u);
  EXPECT_EQ(mode(backupDir), 0700u);
  EXPECT_EQ(mode(backupDir / "previous-binary"), 0755u);
  EXPECT_EQ(mode(backupDir / "rollback.json"), 0600u);
#endif
}

TEST_F(ApplierTest, AnEarlierBackupIsReplaced) {
  // There is room for one backup: the build being replaced now takes the place of whatever was
  // kept earlier.
  WriteFile(backupDir / "previous-binary", "older still");
  ASSERT_THAT(applier().Apply(newFile, manifest("1.1.0")), IsOk());
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), oldBytes);
}

// What a killed apply or rollback leaves (a temporary beside the target, a
// half-made backup copy, a set-aside executable) goes at the next run, even
// one that is refused; files of other names stay.
TEST_F(ApplierTest, LeftoversOfAKilledRunAreRemoved) {
  // The refused pass comes first and leaves the old build in place; the second pass then installs
  // the new one, which the check after the loop relies on.
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "applied");
    for (std::string name : {".vpn-brelt-new-123", ".vpn-brelt-rb-4", ".vpn-brelt-old-56"}) {
      WriteFile(target.parent_path() / name, "left behind");
    }
    WriteFile(backupDir / "previous-binary.tmp", "leftover of a failed copy");
    WriteFile(backupDir / "previous-binary.tmp-789", "leftover of a killed copy");
    WriteFile(target.parent_path() / "notes.txt", "the user's own");
    (void)applier().Apply(newFile, manifest(refused ? "0.1.0" : "1.1.0"));  // either way the folder is cleared
    std::vector<std::string> expected = {"notes.txt"};
    // leftovers() skips the target, the backup and its note, so the user's file must be the one
    // name remaining.
    EXPECT_EQ(leftovers(), expected);
    fs::remove(target.parent_path() / "notes.txt");
  }
  EXPECT_EQ(ReadFile(target), newBytes);
}

// One refused update. The manifest is made by a function because it needs the bytes of the
// fixture, which does not exist until the test runs. An empty setup leaves the applier as the
// fixture builds it, and message is the complete error text.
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
  // Calling an empty std::function throws, so cases without a setup are skipped here.
  if (GetParam().setup) GetParam().setup(a);
  EXPECT_THAT(a.Apply(newFile, GetParam().manifest(*this)), FailsWithMessage(GetParam().message));
  expectUntouched();
}

// Shared by the cases for an equal, a differently spelled equal and a lower version: all three are
// simply not newer.
const std::string kNotNewer = "обновление: версия не новее установленной, а allow_downgrade не задан";
// A missing nonce and a missing expiry give the same message.
const std::string kNeedsExpiry = "обновление: allow_downgrade требует expires_at и nonce (иначе воспроизводим вечно)";

// The last argument names each instance after its case, as in
// Apply/ApplierRefusalTest.RefusedWithTheTargetUntouched/NoVerifier. The names therefore have to
// be unique and made of letters and digits. Versions are compared as numbers, so 01.0.00 equals
// the installed 1.0.0 and is refused as not newer.
INSTANTIATE_TEST_SUITE_P(
    Apply, ApplierRefusalTest,
    ::testing::Values(
        RefusalCase{"NoVerifier", [](const ApplierTest& t) { return t.manifest("1.1.0"); },
                    [](Applier& a) { a.Verifier.reset(); }, "обновление: подпись отсутствует"},
        RefusalCase{"Unsigned",
                    [](const ApplierTest& t) {
                      Manifest m = t.manifest("1.1.0");
                      // Cleared after signing, so the rest of the manifest is exactly what a valid
                      // one holds.
                      m.Signature.clear();
                      return m;
                    },
                    {}, "обновление: подпись отсутствует"},
        RefusalCase{"ChangedAfterSigning",
                    [](const ApplierTest& t) {
                      Manifest m = t.manifest("1.1.0");
                      // The signature was made over 1.1.0, so it no longer fits the manifest once
                      // the version reads 1.2.0.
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
                      // The signed size becomes 90014 while the file has 90013 bytes; the hash is
                      // still right, so the size alone causes the refusal.
                      return t.manifest("1.1.0",
                                                                                [](Manifest& m) { m.BinarySize += 1; });
                    },
                    {}, "обновление: размер скачанного бинарника не совпадает с манифестом"},
        RefusalCase{"WrongHash",
                    [](const ApplierTest& t) {
                      // The size stays correct here, which lets the check get as far as the hash.
                      return t.manifest(
                          "1.1.0", [](Manifest& m) { m.BinarySHA256 = sha256Hex("something else"); });
                    },
                    {}, "обновление: хэш скачанного бинарника не совпадает с манифестом"},
        RefusalCase{"HashNotHex",
                    [](const ApplierTest& t) {
                      // A hash that is no hash at all is reported just like a wrong one, without a
                      // message of its own.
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
                        // The expiry is a minute ahead, so the missing nonce is the sole reason
                        // for refusal.
                        m.ExpiresAt = kNow + 60;
                      });
                    },
                    {}, kNeedsExpiry},
        RefusalCase{"DowngradeWithoutExpiry",
                    [](const ApplierTest& t) {
                      return t.manifest("0.9.0", [](Manifest& m) {
                        m.AllowDowngrade = true;
                        // The reverse of the case above: the nonce is there and ExpiresAt keeps
                        // its default.
                        m.Nonce = "0123456789abcdef0123456789abcdef";
                      });
                    },
                    {}, kNeedsExpiry},
        RefusalCase{"DowngradeExpired",
                    [](const ApplierTest& t) { return t.downgrade(kNow - 1); }, {},
                    "обновление: манифест просрочен (expires_at в прошлом)"},
        RefusalCase{"ForeignKey", [](const ApplierTest& t) { return t.manifest("1.1.0"); },
                    [](Applier& a) {
                      // A seed of 32 equal bytes gives a working key that differs from the
                      // operator's, so a properly made signature meets a verifier that does not
                      // accept its signer.
                      std::vector<uint8_t> seed(32, 9);
                      a.Verifier = NewVerifier(crypto::KeyFromSeed(std::span<const uint8_t, 32>(seed.data(), 32)).value()).value();
                    },
                    "обновление: подпись неверна или поставлена чужим ключом"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(ApplierTest, MissingDownloadIsReported) {
  fs::remove(newFile);
  // Only the start of the message is compared, since the rest depends on the path and the system's
  // wording.
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0")),
              FailsWithSubstr("обновление: не прочитать скачанный бинарник: открыть "));
  expectUntouched();
}

TEST_F(ApplierTest, PlatformRules) {
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0", [](Manifest& m) { m.Platform = "windows/amd64"; })), IsOk());
  Applier arm = applier();
  arm.Platform = "windows/arm64";
  // The first apply has put the new build in place, so this applier is told the matching version
  // and 1.2.0 still counts as newer.
  arm.CurrentVersion = "1.1.0";
  EXPECT_THAT(arm.Apply(newFile, manifest("1.2.0", [](Manifest& m) { m.Platform = "windows/amd64"; })),
              FailsWith(ErrOtherPlatform));
  // The target already holds newBytes from the first apply. Without the old bytes back, the next
  // call would answer AlreadyInstalled instead of Replaced. That next manifest names no platform
  // and is accepted for arm64 as well.
  WriteFile(target, oldBytes);
  EXPECT_EQ(arm.Apply(newFile, manifest("1.2.0")), ApplyResult::Replaced);
}

TEST_F(ApplierTest, SizeZeroOrLessIsNotCompared) {
  // Zero and the -5 below both mean that no size was stated. The hash is still compared, so the
  // content remains bound to the signature.
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0", [](Manifest& m) { m.BinarySize = 0; })), IsOk());
  Applier next = applier();
  next.CurrentVersion = "1.1.0";
  WriteFile(target, oldBytes);
  EXPECT_EQ(next.Apply(newFile, manifest("1.2.0", [](Manifest& m) { m.BinarySize = -5; })), ApplyResult::Replaced);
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
  // Reserving the nonce directly shows that the upgrade did not use it: had Apply reserved it,
  // this would be refused as a replay.
  EXPECT_THAT(guard->Reserve(m.Nonce, kNow + 10, std::chrono::system_clock::time_point(std::chrono::seconds(kNow))),
              IsOk());
}

TEST_F(ApplierTest, DowngradeAppliedOnceUpToItsLastSecond) {
  // An expiry equal to the current second is still valid, while kNow - 1 is refused in the
  // DowngradeExpired case.
  Manifest m = downgrade(kNow);
  ASSERT_THAT(applier().Apply(newFile, m), IsOk());
  EXPECT_EQ(ReadFile(target), newBytes);
  // With the new build still in place the second run would end as AlreadyInstalled before reaching
  // the replay check, so the old bytes go back first.
  WriteFile(target, oldBytes);
  EXPECT_THAT(applier().Apply(newFile, m),
              ::testing::AllOf(FailsWith(command::ErrReplay), FailsWithMessage("команда: уже исполнялась (replay)")));
  EXPECT_EQ(ReadFile(target), oldBytes);
}

// The nonce is spent at the reservation: a run that fails later does not
// leave the manifest usable again.
TEST_F(ApplierTest, ReplayRefusedAfterAFailedFirstAttempt) {
  // A plain file at this path makes creating the backup folder fail, and that step comes after the
  // nonce has been reserved.
  WriteFile(backupDir, "a file where the backup folder should be");
  EXPECT_THAT(applier().Apply(newFile, downgrade()), FailsWithSubstr("обновление: каталог бэкапа: "));
  // With the obstacle gone, the spent nonce is the one thing left that can stop the second
  // attempt.
  fs::remove(backupDir);
  EXPECT_THAT(applier().Apply(newFile, downgrade()), FailsWith(command::ErrReplay));
  expectUntouched();
}

// A download that is not the signed build does not use the manifest up: the
// nonce is reserved only once the bytes have proved to be the signed ones.
TEST_F(ApplierTest, BadDownloadLeavesTheDowngradeUsable) {
  // Thirteen bytes against the signed 90013: the size check refuses the file before the nonce is
  // touched.
  WriteFile(newFile, "not the build");
  EXPECT_THAT(applier().Apply(newFile, downgrade()), FailsWith(ErrSizeMismatch));
  expectUntouched();
  WriteFile(newFile, newBytes);
  EXPECT_THAT(applier().Apply(newFile, downgrade()), IsOk());
  EXPECT_EQ(ReadFile(target), newBytes);
}

TEST_F(ApplierTest, DowngradeWithoutReplayStore) {
  Applier a = applier();
  // Without a replay guard there is nothing to reserve the nonce in, and a downgrade that carries
  // both expiry and nonce is still applied.
  a.Replay.reset();
  EXPECT_THAT(a.Apply(newFile, downgrade()), IsOk());
}

TEST_F(ApplierTest, BackupFailureLeavesTheTarget) {
  WriteFile(backupDir, "a file where the folder should be");
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0")), FailsWithSubstr("обновление: каталог бэкапа: "));
  EXPECT_EQ(ReadFile(target), oldBytes);
  // The new build's temporary file must be gone as well, although the run failed after it had been
  // prepared.
  EXPECT_TRUE(leftovers().empty());
}

// With nothing saved, Rollback returns an error and leaves the target alone, and RollbackInfo
// reports that no note was found.
TEST_F(ApplierTest, RollbackWithoutBackup) {
  EXPECT_THAT(applier().Rollback(), FailsWithMessage("откат: нет сохранённого прежнего бинарника"));
  EXPECT_FALSE(applier().RollbackInfo().Found);
  EXPECT_EQ(ReadFile(target), oldBytes);
}

TEST_F(ApplierTest, RollbackRestoresAndRepeats) {
  ASSERT_THAT(applier().Apply(newFile, manifest("1.1.0")), IsOk());
  std::string note = ReadFile(backupDir / "rollback.json");
  auto first = applier().Rollback();
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->PreviousVersion, "1.0.0");
  EXPECT_EQ(first->ReplacedVersion, "1.1.0");
  EXPECT_EQ(ReadFile(target), oldBytes);
  // The current content of the target plays no part in a rollback. The backup is copied rather
  // than moved, so a second rollback can repair a damaged target from it.
  WriteFile(target, "damaged");
  ASSERT_THAT(applier().Rollback(), IsOk());
  EXPECT_EQ(ReadFile(target), oldBytes);
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), oldBytes);
  EXPECT_EQ(ReadFile(backupDir / "rollback.json"), note);
  EXPECT_TRUE(leftovers().empty());
}

// Rollback installs only the bytes whose hash was recorded when the backup
// was taken: a backup swapped afterwards, or one without a usable note, is
// refused and the target stays as it is.
struct PlantedCase {
  const char* name;
  std::function<void(const ApplierTest&)> plant;
  // Held by address and read when the test runs.
  const Error* err;
};

class PlantedBackupTest : public ApplierTest, public ::testing::WithParamInterface<PlantedCase> {};

TEST_P(PlantedBackupTest, RefusedWithTheTargetUntouched) {
  // Starts from the state after an update, so a rollback that wrongly went ahead would show as a
  // change of these bytes.
  WriteFile(target, newBytes);
  GetParam().plant(*this);
  // Read after planting, because the refusal must leave even a bad backup as it was found.
  std::string backup = ReadFile(backupDir / "previous-binary");
  EXPECT_THAT(applier().Rollback(), FailsWith(*GetParam().err));
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), backup);
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

const std::string kPlanted = "#!/bin/sh\necho planted\n";

// The cases fall into two groups. A note with a whole hash that does not fit the backup gives
// ErrBackupMismatch. A note that is missing, unreadable, without a hash or with a shortened one
// gives ErrBackupUnverified: HashNotWhole drops two of the 64 hex digits, and 62 cannot be
// compared, even though they come from the planted file itself.
INSTANTIATE_TEST_SUITE_P(
    Rollback, PlantedBackupTest,
    ::testing::Values(
        PlantedCase{"SwappedAfterAnApply",
                    [](const ApplierTest& t) {
                      // The test has already put newBytes in the target. Apply would find them
                      // installed and save no backup, so the old build has to return first.
                      WriteFile(t.target, t.oldBytes);
                      ASSERT_THAT(t.applier().Apply(t.newFile, t.manifest("1.1.0")), IsOk());
                      WriteFile(t.backupDir / "previous-binary", kPlanted);
                    },
                    &ErrBackupMismatch},
        PlantedCase{"NoteOfAnotherFile", [](const ApplierTest& t) { t.plantBackup(kPlanted, sha256Hex(t.oldBytes)); },
                    &ErrBackupMismatch},
        PlantedCase{"NoNote", [](const ApplierTest& t) { WriteFile(t.backupDir / "previous-binary", kPlanted); },
                    &ErrBackupUnverified},
        PlantedCase{"NoteWithoutHash",
                    [](const ApplierTest& t) {
                      WriteFile(t.backupDir / "previous-binary", kPlanted);
                      WriteFile(t.backupDir / "rollback.json",
                                "{\"previous_version\": \"1.0.0\", \"replaced_version\": \"1.1.0\"}");
                    },
                    &ErrBackupUnverified},
        PlantedCase{"HashNotWhole", [](const ApplierTest& t) { t.plantBackup(kPlanted, sha256Hex(kPlanted).substr(2)); },
                    &ErrBackupUnverified},
        PlantedCase{"NoteDamaged",
                    [](const ApplierTest& t) {
                      WriteFile(t.backupDir / "previous-binary", kPlanted);
                      // The JSON breaks off before its closing brace and cannot be parsed.
                      WriteFile(t.backupDir / "rollback.json", "{\"previous_sha256\": 1");
                    },
                    &ErrBackupUnverified}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

TEST_F(ApplierTest, RollbackMessages) {
  WriteFile(target, newBytes);
  plantBackup(kPlanted, sha256Hex(oldBytes));
  EXPECT_THAT(applier().Rollback(),
              FailsWithMessage("откат: сохранённый бинарник не совпадает с хэшем, записанным при сохранении "
                               "(подменён или повреждён) — ничего не заменено"));
  // With the note gone the same backup is refused for another reason: there is no recorded hash to
  // compare it with.
  fs::remove(backupDir / "rollback.json");
  EXPECT_THAT(applier().Rollback(),
              FailsWithMessage("откат: у сохранённого бинарника нет записанного хэша (rollback.json) — без проверки "
                               "не устанавливаем, ничего не заменено"));
  // A note with an upper-case hash is the same hash.
  std::string upper = sha256Hex(oldBytes);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  plantBackup(oldBytes, upper);
  EXPECT_THAT(applier().Rollback(), IsOk());
  EXPECT_EQ(ReadFile(target), oldBytes);
}

TEST_F(ApplierTest, RollbackNoteMissingOrDamaged) {
  WriteFile(backupDir / "previous-binary", oldBytes);
  EXPECT_FALSE(applier().RollbackInfo().Found);
  WriteFile(backupDir / "rollback.json", "{\"previous_version\": 1");
  EXPECT_FALSE(applier().RollbackInfo().Found);
  // This one is valid JSON, but the version is a number and not a string; that also counts as no
  // note.
  WriteFile(backupDir / "rollback.json", "{\"previous_version\": 1}");
  EXPECT_FALSE(applier().RollbackInfo().Found);
  WriteFile(target, newBytes);
  EXPECT_THAT(applier().Rollback(), FailsWith(ErrBackupUnverified));
  EXPECT_EQ(ReadFile(target), newBytes);
}

// The backup lives beside its target: a target whose folder is gone has none.
TEST_F(ApplierTest, RollbackIntoMissingFolderRemovesNothing) {
  Applier a = applier();
  a.Target = dir / "gone" / "brelt.exe";
  EXPECT_THAT(a.Rollback(), FailsWith(ErrNoBackup));
  // Rollback must not create the missing folder while it looks for a backup.
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

// Applying what is already installed changes nothing: the one backup keeps
// the build before it, and rollback still returns to that build.
TEST_F(ApplierTest, SameManifestTwiceKeepsTheBackup) {
  Manifest m = manifest("1.1.0");
  ASSERT_EQ(applier().Apply(newFile, m), ApplyResult::Replaced);
  std::string note = ReadFile(backupDir / "rollback.json");
  // CurrentVersion still says 1.0.0, so it is the target's bytes that show the build is installed.
  // A second replacement would have saved newBytes as the backup and lost the way back to
  // oldBytes.
  EXPECT_EQ(applier().Apply(newFile, m), ApplyResult::AlreadyInstalled);
  // A manifest without a size is recognised by the hash alone.
  EXPECT_EQ(applier().Apply(newFile, manifest("1.1.0", [](Manifest& x) { x.BinarySize = 0; })),
            ApplyResult::AlreadyInstalled);
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), oldBytes);
  EXPECT_EQ(ReadFile(backupDir / "rollback.json"), note);
  EXPECT_TRUE(leftovers().empty());
  auto back = applier().Rollback();
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->PreviousVersion, "1.0.0");
  EXPECT_EQ(ReadFile(target), oldBytes);
}

// An already installed build is recognised before its nonce is used: the
// same downgrade stays usable for a target that needs it.
TEST_F(ApplierTest, AlreadyInstalledDowngradeKeepsItsNonce) {
  WriteFile(target, newBytes);
  EXPECT_EQ(applier().Apply(newFile, downgrade()), ApplyResult::AlreadyInstalled);
  // Recognising the installed build ends the run before the backup step.
  EXPECT_FALSE(fs::exists(backupDir));
  WriteFile(target, oldBytes);
  // Both calls carry the same nonce. If the first had reserved it, this one would fail as a
  // replay.
  EXPECT_EQ(applier().Apply(newFile, downgrade()), ApplyResult::Replaced);
}

// The running build's version describes a target given by path only until
// the note knows the target's bytes as another version: two applies in a
// row keep the first one's build and name it truly, and so does an apply
// after a rollback.
TEST_F(ApplierTest, NoteNamesTheVersionItKept) {
  ASSERT_EQ(applier().Apply(newFile, manifest("1.1.0")), ApplyResult::Replaced);
  std::string newer = "MZ newer build " + std::string(40000, 'w');
  WriteFile(newFile, newer);
  // The download is now a third build, so the hash and size of the manifest have to follow it; the
  // fixture's defaults describe newBytes.
  auto second = manifest("1.2.0", [&](Manifest& m) {
    m.BinarySHA256 = sha256Hex(newer);
    m.BinarySize = static_cast<int64_t>(newer.size());
  });
  ASSERT_EQ(applier().Apply(newFile, second), ApplyResult::Replaced);
  RollbackNote note = applier().RollbackInfo();
  // The applier itself claims 1.0.0. The name 1.1.0 comes from the first note, which recorded the
  // hash of newBytes as the build it had installed.
  EXPECT_EQ(note.PreviousVersion, "1.1.0");
  EXPECT_EQ(note.PreviousSHA256, sha256Hex(newBytes));
  EXPECT_EQ(note.ReplacedVersion, "1.2.0");

  auto back = applier().Rollback();
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->PreviousVersion, "1.1.0");
  EXPECT_EQ(ReadFile(target), newBytes);

  ASSERT_EQ(applier().Apply(newFile, second), ApplyResult::Replaced);
  // After the rollback the target holds newBytes again. The note of the second apply lists them as
  // its previous build, so the version is again taken from there.
  EXPECT_EQ(applier().RollbackInfo().PreviousVersion, "1.1.0");
  // Bytes no note knows are the running build's.
  WriteFile(target, oldBytes);
  // The last note knows newBytes and the third build but not oldBytes, so the version falls back
  // to CurrentVersion, 1.0.0.
  ASSERT_EQ(applier().Apply(newFile, second), ApplyResult::Replaced);
  EXPECT_EQ(applier().RollbackInfo().PreviousVersion, "1.0.0");
}

// A target that is a link: the file it leads to is replaced (the link stays
// a link to it) and that file's folder keeps the backup; rollback through
// the link puts the old build back in the same file.
TEST_F(ApplierTest, LinkTargetReplacesTheFileItLeadsTo) {
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  std::error_code ec;
  // The error code overload keeps a system that forbids links from throwing, so the test can be
  // skipped instead.
  fs::create_symlink(target, bin / "brelt.exe", ec);
  if (ec) GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
  Applier viaLink = applier();
  viaLink.Target = bin / "brelt.exe";
  ASSERT_EQ(viaLink.Apply(newFile, manifest("1.1.0")), ApplyResult::Replaced);
  EXPECT_TRUE(fs::is_symlink(bin / "brelt.exe"));
  EXPECT_EQ(ReadFile(target), newBytes);
  EXPECT_EQ(ReadFile(backupDir / "previous-binary"), oldBytes);
  EXPECT_EQ(viaLink.RollbackInfo().PreviousSHA256, sha256Hex(oldBytes));
  EXPECT_EQ(viaLink.Apply(newFile, manifest("1.1.0")), ApplyResult::AlreadyInstalled);

  ASSERT_THAT(viaLink.Rollback(), IsOk());
  EXPECT_TRUE(fs::is_symlink(bin / "brelt.exe"));
  EXPECT_EQ(ReadFile(target), oldBytes);
  // The link is the one entry in its folder: neither a temporary file nor a backup was made beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin), fs::directory_iterator()), 1);
  EXPECT_TRUE(leftovers().empty());

  // A link to a file that does not exist gives nothing to replace. Both operations report it, keep
  // the link and do not create the file.
  fs::create_symlink(dir / "nowhere.exe", bin / "dangling.exe");
  Applier dangling = applier();
  dangling.Target = bin / "dangling.exe";
  EXPECT_THAT(dangling.Apply(newFile, manifest("1.1.0")),
              FailsWithSubstr("обновление: не найти бинарник, на который ведёт ссылка: "));
  EXPECT_THAT(dangling.Rollback(), FailsWithSubstr("откат: не найти бинарник, на который ведёт ссылка: "));
  EXPECT_TRUE(fs::is_symlink(bin / "dangling.exe"));
  EXPECT_FALSE(fs::exists(dir / "nowhere.exe"));
}

// The binary is streamed: reading stops one byte past the signed size, and a
// manifest without a size admits at most kMaxSizelessBinary bytes.
TEST_F(ApplierTest, LongerDownloadRefusedWhileStreaming) {
  // Eight bytes more than signed, 90021 against 90013. The beginning matches the signed build, yet
  // the size is what gets reported.
  WriteFile(newFile, newBytes + "trailing");
  EXPECT_THAT(applier().Apply(newFile, manifest("1.1.0")), FailsWith(ErrSizeMismatch));
  expectUntouched();
#ifndef _WIN32
  // An endless source: the copy stops by itself.
  EXPECT_THAT(applier().Apply("/dev/zero", manifest("1.1.0")),
              FailsWithMessage("обновление: размер скачанного бинарника не совпадает с манифестом"));
  expectUntouched();
#endif
}

TEST(CopyFileTest, ReplacesThroughATemporaryName) {
  TempDir dir;
  WriteFile(dir / "from", "payload");
  WriteFile(dir / "to", "old");
  auto copied = copyFile(dir / "from", dir / "to", 0640);
  ASSERT_THAT(copied, IsOk());
  // The copy returns the hash of what it copied, in the same form as sha256Hex.
  EXPECT_EQ(*copied, sha256Hex("payload"));
  EXPECT_EQ(ReadFile(dir / "to"), "payload");
  EXPECT_FALSE(fs::exists(dir / "to.tmp"));
  EXPECT_THAT(copyFile(dir / "absent", dir / "to", 0640), FailsWithSubstr("открыть "));
  EXPECT_EQ(ReadFile(dir / "to"), "payload");
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // Counting the entries also catches a temporary file whose name is not the plain to.tmp checked
  // above.
  EXPECT_EQ(names.size(), 2u);
}

TEST(PathsTest, BackupBesideTheTargetReplayInThePerUserFolder) {
  auto cfg = platform::BreltConfigDir();
  ASSERT_THAT(cfg, IsOk());
  fs::path app = fs::path("C:") / "Program Files" / "brelt";
  EXPECT_EQ(updateBackupDir(app / "brelt.exe"), app / "brelt.exe.update-backup");
  // A bare file name has no parent path, so the backup folder is placed under the current one.
  EXPECT_EQ(updateBackupDir("brelt.exe"), fs::path(".") / "brelt.exe.update-backup");
  EXPECT_EQ(updateReplayPath(), *cfg / "update-replay.jsonl");
#ifndef _WIN32
  // Without both variables no per-user folder can be found, and the replay path comes back empty.
  // The expected folder above is read before they are unset.
  brelt::testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  brelt::testing::ScopedEnv home("HOME", std::nullopt);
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
  bool killedAt(std::string_view step, const std::function<void(Applier&)>& work) {
    // The child works on a copy of this process's memory but on the same files. What it does to
    // the disk is visible here afterwards, while changes to its guard are not.
    pid_t pid = fork();
    if (pid == 0) {
      Applier a = applier();
      a.OnStep = [&](std::string_view s) {
        // SIGKILL cannot be caught, so no destructor or handler gets to tidy up.
        if (s == step) raise(SIGKILL);
      };
      work(a);
      _exit(3);  // the step was never reached
    }
    int status = 0;
    // Waiting for the child ensures that it has finished with the disk before the test looks at
    // it.
    waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::string targetHash() const { return sha256Hex(ReadFile(target)); }

  void removeTemporaries() const {
    // Names are joined to the target's folder, so this does not reach files inside the backup
    // folder. The apply test deletes that folder before calling this.
    for (const auto& name : leftovers()) fs::remove(target.parent_path() / name);
  }
};

TEST_F(CrashTest, ApplyKilledAtEveryStep) {
  const std::string oldHash = sha256Hex(oldBytes), newHash = sha256Hex(newBytes);
  // These steps belong to a full apply: prepare the new file, save the old build, write the note,
  // then switch. Each pass resets the disk, so none depends on the one before.
  for (std::string_view step : {"temp-created", "temp-written", "temp-verified", "temp-closed", "temp-executable",
                                "backup-copied", "backup-saved", "note-written", "replaced"}) {
    SCOPED_TRACE(step);
    WriteFile(target, oldBytes);
    fs::remove_all(backupDir);
    removeTemporaries();
    Manifest m = manifest("1.1.0");
    ASSERT_TRUE(killedAt(step, [&](Applier& a) { (void)a.Apply(newFile, m); }));
    // The kill comes after the step has been carried out, so at replaced the new build is already
    // in place; at the other steps the old one must still be whole.
    EXPECT_EQ(targetHash(), step == "replaced" ? newHash : oldHash);
    // What was left is never the target itself: at most the temporary file
    // beside it or the half-made backup copy, which the next run removes.
    for (const auto& name : leftovers()) {
      EXPECT_TRUE(name.starts_with(".vpn-brelt-new-") || name.starts_with("previous-binary.tmp-")) << name;
    }
    // The next run needs no special recovery. After a kill at replaced it finds the build
    // installed, which also counts as success.
    ASSERT_THAT(applier().Apply(newFile, m), IsOk());
    EXPECT_EQ(targetHash(), newHash);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
    // The backup the next run keeps is the build it replaced, under a true note.
    if (step != "replaced") {
      EXPECT_EQ(sha256Hex(ReadFile(backupDir / "previous-binary")), oldHash);
      EXPECT_EQ(applier().RollbackInfo().PreviousSHA256, oldHash);
    }
  }
}

TEST_F(CrashTest, RollbackKilledAtEveryStep) {
  const std::string oldHash = sha256Hex(oldBytes), newHash = sha256Hex(newBytes);
  // Planted once for all passes, since a rollback leaves the backup and its note in place.
  plantBackup(oldBytes, oldHash);
  for (std::string_view step : {"temp-created", "temp-written", "temp-closed", "temp-executable", "replaced"}) {
    SCOPED_TRACE(step);
    WriteFile(target, newBytes);
    removeTemporaries();
    ASSERT_TRUE(killedAt(step, [](Applier& a) { (void)a.Rollback(); }));
    // The reverse of the apply test: the new build stays until replaced, and from then on the old
    // one is there.
    EXPECT_EQ(targetHash(), step == "replaced" ? oldHash : newHash);
    // Running the rollback again finishes an interrupted one and is harmless after a completed
    // one, as the backup is still there to copy from.
    ASSERT_THAT(applier().Rollback(), IsOk());
    EXPECT_EQ(targetHash(), oldHash);
    EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  }
}
#endif

}  // namespace
}  // namespace brelt::update
