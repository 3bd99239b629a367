#include "update/applier.h"

#include <system_error>

#include "base/json.h"
#include "base/strings.h"
#include "base/unix_time.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "update/errors.h"
#include "update/hash.h"
#include "update/swap_files.h"
#include "update/version.h"

namespace brelt::update {

namespace fs = std::filesystem;

namespace {

// The messages of one swap (apply or rollback), each followed by the cause.
struct SwapTexts {
  std::string_view prefix;  // of the temporary file's name
  std::string_view create;
  std::string_view write;
  std::string_view close;
  std::string_view mode;
  std::string_view rename;
};

constexpr SwapTexts kApplyTexts{".vpn-brelt-new-",
                                "обновление: не создать временный файл",
                                "обновление: запись временного файла",
                                "обновление: закрытие временного файла",
                                "обновление: права временного файла",
                                "обновление: атомарная замена не удалась (старый на месте)"};

constexpr SwapTexts kRollbackTexts{".vpn-brelt-rb-",
                                   "откат: временный файл",
                                   "откат: запись временного файла",
                                   "откат: закрытие временного файла",
                                   "откат: права временного файла",
                                   "откат: атомарная замена не удалась"};

// RFC 3339 in UTC with whole seconds: 2024-05-01T10:20:30Z.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

fs::path folderOf(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// Removes the temporary file unless it has become the target.
class TempRemover {
 public:
  explicit TempRemover(fs::path p) : path_(std::move(p)) {}
  ~TempRemover() {
    // The failure that brought us here is the one reported; a stray
    // temporary beside the target is inert and a destructor has no one to tell.
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  void release() { path_.clear(); }
  TempRemover(const TempRemover&) = delete;
  TempRemover& operator=(const TempRemover&) = delete;

 private:
  fs::path path_;
};

}  // namespace

std::chrono::system_clock::time_point Applier::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

void Applier::step(std::string_view name) const {
  if (OnStep) OnStep(name);
}

Status Applier::Apply(const fs::path& newFile, const Manifest& m) const {
  if (!Verifier) return Fail(ErrNoSignature);
  BRELT_TRY(Verifier->Verify(m));
  if (m.Version.empty()) return Fail(ErrNoVersion);
  BRELT_ASSIGN_OR_RETURN(update::Version next, parseVersion(m.Version));
  std::string_view here = Platform.empty() ? kBuildPlatform : std::string_view(Platform);
  if (!m.Platform.empty() && m.Platform != here) return Fail(ErrOtherPlatform);

  BRELT_ASSIGN_OR_RETURN_WRAP(std::string bytes, platform::ReadFile(newFile),
                              "обновление: не прочитать скачанный бинарник");
  if (m.BinarySize > 0 && static_cast<uint64_t>(m.BinarySize) != bytes.size()) return Fail(ErrSizeMismatch);
  if (sha256Hex(bytes) != normHex(m.BinarySHA256)) return Fail(ErrHashMismatch);

  auto current = parseVersion(CurrentVersion);
  if (!current.has_value()) {
    return Fail(Error::withCause(fmt::format("обновление: не разобрать текущую версию {}: {}",
                                             strings::Quote(CurrentVersion), current.error().message()),
                                 current.error()));
  }
  if (compareVersions(next, *current) <= 0 && !m.AllowDowngrade) return Fail(ErrNotNewer);
  BRELT_TRY(checkDowngrade(m));
  return swapIn(bytes, m);
}

// Only a manifest that allows a downgrade is judged by time and nonce; from
// a successful reservation on, its nonce is used up whatever happens next.
Status Applier::checkDowngrade(const Manifest& m) const {
  if (!m.AllowDowngrade) return Ok();
  if (m.ExpiresAt < 1 || m.Nonce.empty()) return Fail(ErrDowngradeNeedsExpiry);
  auto t = now();
  if (m.ExpiresAt < UnixSeconds(t)) return Fail(ErrManifestExpired);
  if (Replay) BRELT_TRY(Replay->Reserve(m.Nonce, m.ExpiresAt, t));
  return Ok();
}

namespace {

// Writes `bytes` to a new file beside `target`, flushed to stable storage and
// marked executable, runs `beforeRename` on it, then renames it over the
// target. Every failure removes the new file and leaves the target as it was.
Status replaceWith(const fs::path& target, std::string_view bytes, const SwapTexts& texts,
                   const std::function<void(std::string_view)>& step,
                   const std::function<Status(const fs::path&)>& beforeRename) {
  BRELT_ASSIGN_OR_RETURN_WRAP(NewFile file, NewFile::CreateUnique(folderOf(target), texts.prefix), texts.create);
  fs::path tmp = file.path();
  TempRemover remover(tmp);
  step("temp-created");
  if (auto st = file.WriteAndSync(bytes); !st.has_value()) {
    (void)file.Close();  // the write's error is the one to report; the remover deletes the file
    return FailWrap(texts.write, st.error());
  }
  step("temp-written");
  BRELT_TRY_WRAP(file.Close(), texts.close);
  step("temp-closed");
  BRELT_TRY_WRAP(platform::Chmod(tmp, 0755), texts.mode);
  step("temp-executable");
  BRELT_TRY(beforeRename(tmp));
  BRELT_TRY_WRAP(ReplaceExecutable(tmp, target), texts.rename);
  remover.release();
  step("replaced");
  return Ok();
}

}  // namespace

Status Applier::swapIn(std::string_view bytes, const Manifest& m) const {
  auto onStep = [this](std::string_view name) { step(name); };
  return replaceWith(Target, bytes, kApplyTexts, onStep, [&](const fs::path& tmp) -> Status {
    // What reached the disk is what the operator signed, not only what was read.
    BRELT_TRY(verifyFileHash(tmp, m.BinarySHA256));
    step("temp-verified");
    return saveBackup(m.Version);
  });
}

Status Applier::saveBackup(std::string_view replacedVersion) const {
  BRELT_TRY_WRAP(platform::MakeDirs(BackupDir, 0700), "обновление: каталог бэкапа");
  BRELT_TRY_WRAP(copyFile(Target, BackupDir / kPreviousBinaryName, 0755),
                 "обновление: сохранение прежнего бинарника");
  step("backup-saved");
  json::Writer w(json::Style::Indented);
  w.beginObject()
      .member("previous_version", CurrentVersion)
      .member("replaced_version", replacedVersion)
      .member("replaced_at", rfc3339(now()))
      .endObject();
  // Replaced through a rename like every other note, so that a crash never
  // leaves half a note beside a whole backup.
  BRELT_TRY(platform::WriteFileAtomic(BackupDir / kRollbackNoteName, w.str(), 0600));
  step("note-written");
  return Ok();
}

Status Applier::Rollback() const {
  fs::path previous = BackupDir / kPreviousBinaryName;
  std::error_code ec;
  if (fs::status(previous, ec).type() == fs::file_type::not_found || ec) return Fail(ErrNoBackup);
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string bytes, platform::ReadFile(previous),
                              "откат: не прочитать сохранённый бинарник");
  auto onStep = [this](std::string_view name) { step(name); };
  return replaceWith(Target, bytes, kRollbackTexts, onStep, [](const fs::path&) { return Ok(); });
}

RollbackNote Applier::RollbackInfo() const {
  auto text = platform::ReadFile(BackupDir / kRollbackNoteName);
  if (!text.has_value()) return {};
  auto parsed = json::Parse(*text);
  if (!parsed.has_value()) return {};
  RollbackNote note;
  json::ObjectDecoder d(*parsed, json::Mode::Lenient);
  d.str("previous_version", note.PreviousVersion).str("replaced_version", note.ReplacedVersion);
  if (!d.finish().has_value()) return {};
  note.Found = true;
  return note;
}

Status copyFile(const fs::path& from, const fs::path& to, int mode) {
  BRELT_ASSIGN_OR_RETURN(std::string bytes, platform::ReadFile(from));
  return platform::WriteFileAtomic(to, bytes, mode);
}

Result<fs::path> updateBackupDir() {
  BRELT_ASSIGN_OR_RETURN(fs::path dir, platform::BreltConfigDir());
  return dir / "update-backup";
}

fs::path updateReplayPath() {
  auto dir = platform::BreltConfigDir();
  if (!dir.has_value()) return {};
  return *dir / "update-replay.jsonl";
}

}  // namespace brelt::update
