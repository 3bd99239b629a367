/*
 * Turns the arguments of three sub-commands into calls on the update library, printing a result
 * only once everything has succeeded. Signing reads the key and the new executable, fills a
 * Manifest with the measured hash and size, and lets Sign validate and sign it. Applying parses
 * the manifest, settles the machine's role, compares it with the stage, and only then builds an
 * Applier and hands it the downloaded file. Rolling back needs no manifest, just a target, and
 * reports the versions from the note that Rollback returns.
 */
#include "update/commands.h"

#include <chrono>
#include <filesystem>

#include "base/flags.h"
#include "base/unix_time.h"
#include "brelt/build_config.h"
#include "command/keys.h"
#include "command/replay_guard.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "schema/client.h"
#include "update/applier.h"
#include "update/errors.h"
#include "update/hash.h"
#include "update/manifest.h"
#include "update/swap_files.h"
#include "update/verifier.h"

namespace brelt::update {

namespace fs = std::filesystem;

namespace {

// (now + lifetime) in whole seconds, added in parts so that no duration the
// option parser accepts overflows the clock's nanoseconds.
int64_t secondsAfter(std::chrono::system_clock::time_point now, std::chrono::nanoseconds lifetime) {
  using namespace std::chrono;
  int64_t base = UnixSeconds(now);
  // The part of the current second already gone. Adding it to the lifetime's own fraction recovers
  // a carry that truncating each part alone would lose: at 100.7 s with a lifetime of 1.5 s, 100 +
  // 1 + floor(0.5 + 0.7) gives 102.
  nanoseconds fraction = duration_cast<nanoseconds>(now.time_since_epoch() - seconds(base));
  return base + duration_cast<seconds>(lifetime).count() + duration_cast<seconds>(lifetime % seconds(1) + fraction).count();
}

// The executable to replace: the option's path, or the running one.
Result<fs::path> targetPath(const std::string& option) {
  if (!option.empty()) return platform::Utf8ToPath(option);
  BRELT_ASSIGN_OR_RETURN_WRAP(fs::path self, platform::ExecutablePath(), "не определить путь текущего бинарника");
  return self;
}

// Whether this machine tries canary builds: only the exact role "canary",
// from the option or else from the profile, makes it one.
Result<bool> isCanary(const std::string& role, const std::string& clientPath) {
  // A given role settles the matter before the profile is opened, so an unreadable client.json
  // does not matter then. Text other than canary, a misspelling included, means false, not an
  // error.
  if (!role.empty()) return role == kStageCanary;
  if (clientPath.empty()) return false;
  // A profile that was named but fails to load stops the command rather than passing for a
  // non-canary machine.
  BRELT_ASSIGN_OR_RETURN(schema::Client c, schema::Load(platform::Utf8ToPath(clientPath)));
  return c.RoleValue() == kStageCanary;
}

// A manifest is a few hundred bytes; a file far larger (or endless, like a
// device) is refused after its first 64 KiB.
constexpr size_t kMaxManifestBytes = 64 * 1024;

Result<Manifest> readManifest(const fs::path& path) {
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string text, ReadUpTo(path, kMaxManifestBytes), "манифест");
  // ReadUpTo returns at most one byte past the limit, so 65537 bytes mean the file is too long,
  // while exactly 65536 still go to the parser.
  if (text.size() > kMaxManifestBytes) return Fail(ErrManifestTooLarge);
  return ParseManifest(text);
}

// Fleet manifests suit canary machines as well. ParseManifest accepts any stage text, so an
// unknown stage is turned away here.
Status checkStage(std::string_view stage, bool canary) {
  if (stage == kStageFleet) return Ok();
  if (stage == kStageCanary) return canary ? Ok() : Fail(ErrStageNotForMachine);
  return Fail(ErrBadStage);
}

}  // namespace

Status RunSignUpdate(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string keyPath, version, stage, platformName, binary, url;
  bool allowDowngrade = false;
  std::chrono::nanoseconds expiresIn{0};
  flags::FlagSet fs("sign-update");
  fs.String("key", &keyPath, "файл с НАШИМ приватным ключом (base64 seed)");
  fs.String("version", &version, "версия нового бинарника (x.y.z)");
  fs.String("stage", &stage, "ступень выката: canary (Зорва) | fleet (весь флот)");
  fs.String("platform", &platformName, "целевая платформа, напр. darwin/arm64 (пусто = любая)");
  fs.String("binary", &binary, "путь к новому бинарнику (для хэша и размера)");
  fs.String("url", &url, "откуда качать бинарник (под подписью; доверие даёт хэш, не URL)");
  fs.Bool("allow-downgrade", &allowDowngrade, "разрешить установку НЕ новее (механизм отката вперёд)");
  fs.Duration("expires-in", &expiresIn,
              "срок годности манифеста (обязателен для --allow-downgrade: без него откат вперёд воспроизводим вечно)");
  BRELT_TRY(fs.Parse(args, err));

  if (keyPath.empty() || version.empty() || stage.empty() || binary.empty()) {
    return Fail(
        "использование: brelt sign-update --key <privkey> --version x.y.z --stage canary|fleet --binary <файл> "
        "[--platform os/arch] [--url ...] [--allow-downgrade --expires-in 24h]");
  }
  // Sign refuses a downgrade without expiry too, but this check names the missing option and ends
  // the command before the private key is read.
  if (allowDowngrade && expiresIn <= std::chrono::nanoseconds::zero()) {
    return Fail(
        "sign-update: --allow-downgrade требует --expires-in (срок, после которого манифест отката вперёд "
        "недействителен)");
  }
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string seedText, platform::ReadFile(platform::Utf8ToPath(keyPath)),
                              "приватный ключ");
  BRELT_ASSIGN_OR_RETURN(command::PrivateKey key, command::ParsePrivateSeedB64(seedText));
  // Hash and size are both taken from this one in-memory copy, so they describe the same bytes
  // even if the file changes afterwards.
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string bytes, platform::ReadFile(platform::Utf8ToPath(binary)), "бинарник");

  auto now = std::chrono::system_clock::now();
  Manifest m;
  m.Version = version;
  m.Stage = stage;
  m.Platform = platformName;
  m.BinarySHA256 = sha256Hex(bytes);
  m.BinarySize = static_cast<int64_t>(bytes.size());
  m.BinaryURL = url;
  m.AllowDowngrade = allowDowngrade;
  m.IssuedAt = UnixSeconds(now);
  // Both times come from a single clock reading. Without a positive lifetime 0 is stored, and the
  // printed manifest then has no expires_at.
  m.ExpiresAt = expiresIn > std::chrono::nanoseconds::zero() ? secondsAfter(now, expiresIn) : 0;
  // Version, stage and platform were copied unchecked from the options; Sign validates them and
  // returns the completed copy, which is the one to print.
  BRELT_ASSIGN_OR_RETURN(Manifest signedManifest, Sign(key, std::move(m)));
  BRELT_ASSIGN_OR_RETURN(std::string printed, signedManifest.Marshal());
  out << printed << '\n';
  return Ok();
}

Status RunApplyUpdate(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string manifestPath, binary, role, clientPath, target;
  flags::FlagSet fs("apply-update");
  fs.String("manifest", &manifestPath, "путь к подписанному манифесту (JSON)");
  fs.String("binary", &binary, "путь к уже скачанному новому бинарнику");
  fs.String("role", &role, "РУЧНОЕ переопределение роли: canary | fleet (обычно роль берётся из --client)");
  fs.String("client", &clientPath, "данные клиента (client.json): РЕАЛЬНЫЙ источник роли машины в выкате");
  fs.String("target", &target, "какой бинарник заменить (пусто = текущий исполняемый)");
  BRELT_TRY(fs.Parse(args, err));

  if (manifestPath.empty() || binary.empty()) {
    return Fail(
        "использование: brelt apply-update --manifest <файл> --binary <файл> [--client <client.json>] [--role "
        "canary|fleet] [--target <путь>]");
  }
  BRELT_ASSIGN_OR_RETURN(Manifest m, readManifest(platform::Utf8ToPath(manifestPath)));
  BRELT_ASSIGN_OR_RETURN(bool canary, isCanary(role, clientPath));
  // A stage that does not fit ends the command before the verifier, the target or the replay guard
  // is set up.
  BRELT_TRY(checkStage(m.Stage, canary));
  BRELT_ASSIGN_OR_RETURN(update::Verifier verifier, TrustedVerifier());

  Applier a;
  BRELT_ASSIGN_OR_RETURN(a.Target, targetPath(target));
  BRELT_ASSIGN_OR_RETURN(a.Replay, command::NewReplayGuard(updateReplayPath()));
  a.CurrentVersion = build::kVersion;
  a.Verifier = verifier;
  BRELT_ASSIGN_OR_RETURN(ApplyResult done, a.Apply(platform::Utf8ToPath(binary), m));
  if (done == ApplyResult::AlreadyInstalled) {
    out << "обновление: версия " << m.Version << " уже установлена (бинарник совпадает с манифестом), ничего не изменено\n";
  } else {
    out << "обновление применено: версия " << m.Version << " (ступень " << m.Stage
        << "), прежний бинарник сохранён для отката\n";
  }
  return Ok();
}

Status RunRollbackUpdate(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::string target;
  flags::FlagSet fs("rollback-update");
  fs.String("target", &target, "какой бинарник вернуть (пусто = текущий исполняемый)");
  BRELT_TRY(fs.Parse(args, err));

  // Unlike RunApplyUpdate, this leaves Replay and Verifier at their defaults; Rollback gets only
  // the target and the current version.
  Applier a;
  BRELT_ASSIGN_OR_RETURN(a.Target, targetPath(target));
  a.CurrentVersion = build::kVersion;
  // The note printed is the one the backup was checked against.
  BRELT_ASSIGN_OR_RETURN(RollbackNote note, a.Rollback());
  out << "откат выполнен: вернули версию " << note.PreviousVersion << " (откатили с " << note.ReplacedVersion
      << ")\n";
  return Ok();
}

}  // namespace brelt::update
