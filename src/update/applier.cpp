#include "update/applier.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/unix_time.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "update/errors.h"
#include "update/hash.h"
#include "update/swap_files.h"
#include "update/version.h"

namespace brelt::update {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// The messages of one swap (apply or rollback), each followed by the cause.
struct SwapTexts {
  std::string_view prefix;  // of the temporary file's name
  std::string_view link;
  std::string_view read;
  std::string_view create;
  std::string_view write;
  std::string_view close;
  std::string_view mode;
  std::string_view rename;
};

constexpr SwapTexts kApplyTexts{".vpn-brelt-new-",
                                "обновление: не найти бинарник, на который ведёт ссылка",
                                "обновление: не прочитать скачанный бинарник",
                                "обновление: не создать временный файл",
                                "обновление: запись временного файла",
                                "обновление: закрытие временного файла",
                                "обновление: права временного файла",
                                "обновление: атомарная замена не удалась (старый на месте)"};

constexpr SwapTexts kRollbackTexts{".vpn-brelt-rb-",
                                   "откат: не найти бинарник, на который ведёт ссылка",
                                   "откат: не прочитать сохранённый бинарник",
                                   "откат: временный файл",
                                   "откат: запись временного файла",
                                   "откат: закрытие временного файла",
                                   "откат: права временного файла",
                                   "откат: атомарная замена не удалась"};

// The start of every name a swap leaves beside the target while it works.
constexpr std::string_view kBackupTempPrefix = "previous-binary.tmp";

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

// What a killed apply or rollback left beside the target and in its backup
// folder; each run clears it before it starts, so nothing piles up.
void removeLeftovers(const fs::path& target) {
  RemoveLeftovers(folderOf(target), {kApplyTexts.prefix, kRollbackTexts.prefix, kSetAsidePrefix});
  RemoveLeftovers(updateBackupDir(target), {kBackupTempPrefix, kSetAsidePrefix});
}

// Removes the temporary file unless it has become the target.
class TempRemover {
 public:
  explicit TempRemover(fs::path p) : path_(std::move(p)) {}
  ~TempRemover() {
    // The failure that brought us here is the one reported; a stray
    // temporary is inert, and the next run removes it.
    if (!path_.empty()) (void)platform::RemoveFile(path_);
  }
  void release() { path_.clear(); }
  TempRemover(const TempRemover&) = delete;
  TempRemover& operator=(const TempRemover&) = delete;

 private:
  fs::path path_;
};

// What went from a source into a new file.
struct Copied {
  std::string sha256;   // of the bytes written, 64 lower-case hex characters
  uint64_t size = 0;    // their number
  bool longer = false;  // the source held more than the limit; the copy stopped there
};

// The error wrapped with `text`, or as it is when there is no text.
Error wrapped(std::string_view text, const Error& cause) { return text.empty() ? cause : Error::wrap(text, cause); }

// Streams `from` into `to` through SHA-256 and flushes `to`, reading at most
// `limit` + 1 bytes: the hash and the size describe exactly the bytes that
// reached the new file, whatever happens to the source meanwhile. Read
// errors are wrapped with `readText`, write errors with `writeText`.
Result<Copied> copyHashed(InFile& from, NewFile& to, uint64_t limit, std::string_view readText,
                          std::string_view writeText) {
  BRELT_ASSIGN_OR_RETURN(crypto::Sha256Hasher hasher, crypto::Sha256Hasher::New());
  std::vector<char> buf(kChunkSize);
  Copied c;
  for (;;) {
    uint64_t room = limit - c.size;
    size_t want = room >= buf.size() ? buf.size() : static_cast<size_t>(room + 1);
    auto got = from.Read(std::span<char>(buf.data(), want));
    if (!got.has_value()) return Fail(wrapped(readText, got.error()));
    size_t n = *got;
    if (n == 0) break;
    if (n > room) {
      c.longer = true;
      break;
    }
    std::string_view piece(buf.data(), n);
    hasher.Update(piece);
    if (auto st = to.Write(piece); !st.has_value()) return Fail(wrapped(writeText, st.error()));
    c.size += n;
  }
  if (auto st = c.longer ? Ok() : to.Sync(); !st.has_value()) return Fail(wrapped(writeText, st.error()));
  c.sha256 = crypto::HexEncode(hasher.Finish());
  return c;
}

// One swap: `from` streamed into a new file beside `target`, judged by
// `judge` (which sees what was written), closed, made executable, then
// `beforeRename`, then renamed over the target. Every failure removes the new
// file and leaves the target as it was.
struct Swap {
  const SwapTexts& texts;
  uint64_t limit;
  std::function<Status(const Copied&)> judge;
  std::function<Status()> beforeRename;
  std::function<void(std::string_view)> step;
};

Status replaceWith(const fs::path& target, InFile& from, const Swap& swap) {
  const SwapTexts& texts = swap.texts;
  BRELT_ASSIGN_OR_RETURN_WRAP(NewFile file, NewFile::CreateUnique(folderOf(target), texts.prefix), texts.create);
  fs::path tmp = file.path();
  TempRemover remover(tmp);
  swap.step("temp-created");
  BRELT_ASSIGN_OR_RETURN(Copied copied, copyHashed(from, file, swap.limit, texts.read, texts.write));
  swap.step("temp-written");
  BRELT_TRY(swap.judge(copied));
  BRELT_TRY_WRAP(file.Close(), texts.close);
  swap.step("temp-closed");
  BRELT_TRY_WRAP(platform::Chmod(tmp, 0755), texts.mode);
  swap.step("temp-executable");
  BRELT_TRY(swap.beforeRename());
  BRELT_TRY_WRAP(ReplaceExecutable(tmp, target), texts.rename);
  remover.release();
  swap.step("replaced");
  return Ok();
}

Result<fs::path> resolveTarget(const fs::path& target, const SwapTexts& texts) {
  BRELT_ASSIGN_OR_RETURN_WRAP(fs::path real, ResolveLink(target), texts.link);
  return real;
}

// The note in `backupDir`; not found when missing or undecodable.
RollbackNote readNote(const fs::path& backupDir) {
  auto text = ReadUpTo(backupDir / kRollbackNoteName, 64 * 1024);
  if (!text.has_value()) return {};
  auto parsed = json::Parse(*text);
  if (!parsed.has_value()) return {};
  RollbackNote note;
  json::ObjectDecoder d(*parsed, json::Mode::Lenient);
  d.str("previous_version", note.PreviousVersion)
      .str("previous_sha256", note.PreviousSHA256)
      .str("replaced_version", note.ReplacedVersion)
      .str("replaced_sha256", note.ReplacedSHA256);
  if (!d.finish().has_value()) return {};
  note.Found = true;
  return note;
}

// A note's hash in the form copies are compared in; empty (matching
// nothing) unless it is a whole SHA-256.
std::string noteHash(std::string_view text) {
  std::string h = normHex(text);
  return h.size() == 2 * crypto::kSha256Size ? h : "";
}

// Copies `from` over `to` through a new file beside `to`; `step` is told when
// the copy is in the new file.
Result<std::string> copyInto(const fs::path& from, const fs::path& to, int mode,
                             const std::function<void(std::string_view)>& step) {
  BRELT_ASSIGN_OR_RETURN(InFile in, InFile::Open(from));
  BRELT_ASSIGN_OR_RETURN(NewFile out, NewFile::CreateUnique(folderOf(to), platform::PathToUtf8(to.filename()) + ".tmp-"));
  TempRemover remover(out.path());
  BRELT_ASSIGN_OR_RETURN(Copied copied, copyHashed(in, out, kNoLimit, "", ""));
  step("backup-copied");
  BRELT_TRY(out.Close());
  BRELT_TRY(platform::Chmod(out.path(), mode));
  BRELT_TRY(ReplaceExecutable(out.path(), to));
  remover.release();
  return copied.sha256;
}

// Whether the target already holds the manifest's build: installing it again
// would only overwrite the one backup with a copy of the new build. A
// target of another size is not read; a missing one is reported by the
// backup that needs it.
Result<bool> alreadyInstalled(const fs::path& target, const Manifest& m) {
  std::error_code ec;
  uintmax_t size = fs::file_size(target, ec);
  if (ec) return false;
  if (m.BinarySize > 0 && size != static_cast<uintmax_t>(m.BinarySize)) return false;
  auto same = verifyFileHash(target, m.BinarySHA256);
  if (same.has_value()) return true;
  if (same.error().is(ErrHashMismatch)) return false;
  return FailWrap("обновление: не прочитать заменяемый бинарник", same.error());
}

}  // namespace

std::chrono::system_clock::time_point Applier::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

void Applier::step(std::string_view name) const {
  if (OnStep) OnStep(name);
}

Result<ApplyResult> Applier::Apply(const fs::path& newFile, const Manifest& m) const {
  BRELT_ASSIGN_OR_RETURN(fs::path target, resolveTarget(Target, kApplyTexts));
  removeLeftovers(target);
  BRELT_TRY(checkManifest(m));
  BRELT_ASSIGN_OR_RETURN(bool installed, alreadyInstalled(target, m));
  if (installed) return ApplyResult::AlreadyInstalled;
  BRELT_TRY(swapIn(target, newFile, m));
  return ApplyResult::Replaced;
}

// Everything about the manifest that needs neither file.
Status Applier::checkManifest(const Manifest& m) const {
  if (!Verifier) return Fail(ErrNoSignature);
  BRELT_TRY(Verifier->Verify(m));
  if (m.Version.empty()) return Fail(ErrNoVersion);
  BRELT_ASSIGN_OR_RETURN(update::Version next, parseVersion(m.Version));
  std::string_view here = Platform.empty() ? kBuildPlatform : std::string_view(Platform);
  if (!m.Platform.empty() && m.Platform != here) return Fail(ErrOtherPlatform);
  auto current = parseVersion(CurrentVersion);
  if (!current.has_value()) {
    return Fail(Error::withCause(fmt::format("обновление: не разобрать текущую версию {}: {}",
                                             strings::Quote(CurrentVersion), current.error().message()),
                                 current.error()));
  }
  if (compareVersions(next, *current) <= 0 && !m.AllowDowngrade) return Fail(ErrNotNewer);
  return checkDowngrade(m);
}

// Only a manifest that allows a downgrade is judged by time and nonce.
Status Applier::checkDowngrade(const Manifest& m) const {
  if (!m.AllowDowngrade) return Ok();
  if (m.ExpiresAt < 1 || m.Nonce.empty()) return Fail(ErrDowngradeNeedsExpiry);
  if (m.ExpiresAt < UnixSeconds(now())) return Fail(ErrManifestExpired);
  return Ok();
}

// Taken once the new build has proved to be the signed one, so that a bad
// download does not use up the manifest; from here the nonce is spent
// whatever happens next.
Status Applier::reserveNonce(const Manifest& m) const {
  if (!m.AllowDowngrade || !Replay) return Ok();
  return Replay->Reserve(m.Nonce, m.ExpiresAt, now());
}

Status Applier::swapIn(const fs::path& target, const fs::path& newFile, const Manifest& m) const {
  BRELT_ASSIGN_OR_RETURN_WRAP(InFile in, InFile::Open(newFile), kApplyTexts.read);
  const bool sized = m.BinarySize > 0;
  auto judge = [&](const Copied& c) -> Status {
    if (c.longer) return Fail(sized ? ErrSizeMismatch : ErrBinaryTooLarge);
    if (sized && c.size != static_cast<uint64_t>(m.BinarySize)) return Fail(ErrSizeMismatch);
    if (c.sha256 != normHex(m.BinarySHA256)) return Fail(ErrHashMismatch);
    step("temp-verified");
    return reserveNonce(m);
  };
  Swap swap{.texts = kApplyTexts,
            .limit = sized ? static_cast<uint64_t>(m.BinarySize) : kMaxSizelessBinary,
            .judge = judge,
            .beforeRename = [&] { return saveBackup(target, m); },
            .step = [this](std::string_view name) { step(name); }};
  return replaceWith(target, in, swap);
}

Status Applier::saveBackup(const fs::path& target, const Manifest& m) const {
  fs::path dir = updateBackupDir(target);
  BRELT_TRY_WRAP(platform::MakeDirs(dir, 0700), "обновление: каталог бэкапа");
  RollbackNote earlier = readNote(dir);
  auto onStep = [this](std::string_view name) { step(name); };
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string hash, copyInto(target, dir / kPreviousBinaryName, 0755, onStep),
                              "обновление: сохранение прежнего бинарника");
  step("backup-saved");
  // The running build's version describes the target unless the last note
  // knows these very bytes: a target given by path may hold what an earlier
  // apply installed, or what a rollback put back.
  std::string version = CurrentVersion;
  if (earlier.Found && hash == noteHash(earlier.ReplacedSHA256)) version = earlier.ReplacedVersion;
  else if (earlier.Found && hash == noteHash(earlier.PreviousSHA256)) version = earlier.PreviousVersion;
  json::Writer w(json::Style::Indented);
  w.beginObject()
      .member("previous_version", version)
      .member("previous_sha256", hash)
      .member("replaced_version", m.Version)
      .member("replaced_sha256", normHex(m.BinarySHA256))
      .member("replaced_at", rfc3339(now()))
      .endObject();
  // Replaced through a rename like every other note, so that a crash never
  // leaves half a note; a note that does not match the backup refuses the
  // rollback rather than install something else.
  BRELT_TRY(platform::WriteFileAtomic(dir / kRollbackNoteName, w.str(), 0600));
  step("note-written");
  return Ok();
}

Result<RollbackNote> Applier::Rollback() const {
  BRELT_ASSIGN_OR_RETURN(fs::path target, resolveTarget(Target, kRollbackTexts));
  removeLeftovers(target);
  fs::path dir = updateBackupDir(target);
  fs::path previous = dir / kPreviousBinaryName;
  std::error_code ec;
  if (fs::status(previous, ec).type() == fs::file_type::not_found || ec) return Fail(ErrNoBackup);
  RollbackNote note = readNote(dir);
  std::string want = noteHash(note.PreviousSHA256);
  if (!note.Found || want.empty()) return Fail(ErrBackupUnverified);
  BRELT_ASSIGN_OR_RETURN_WRAP(InFile in, InFile::Open(previous), kRollbackTexts.read);
  Swap swap{.texts = kRollbackTexts,
            .limit = kNoLimit,
            .judge = [&](const Copied& c) { return c.sha256 == want ? Ok() : Fail(ErrBackupMismatch); },
            .beforeRename = [] { return Ok(); },
            .step = [this](std::string_view name) { step(name); }};
  BRELT_TRY(replaceWith(target, in, swap));
  return note;
}

RollbackNote Applier::RollbackInfo() const {
  auto target = ResolveLink(Target);
  if (!target.has_value()) return {};
  return readNote(updateBackupDir(*target));
}

Result<std::string> copyFile(const fs::path& from, const fs::path& to, int mode) {
  return copyInto(from, to, mode, [](std::string_view) {});
}

fs::path updateBackupDir(const fs::path& target) {
  return folderOf(target) / (target.filename().native() + fs::path(".update-backup").native());
}

fs::path updateReplayPath() {
  auto dir = platform::BreltConfigDir();
  if (!dir.has_value()) return {};
  return *dir / "update-replay.jsonl";
}

}  // namespace brelt::update
