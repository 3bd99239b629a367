#include "exceptions/ssh_store.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "crypto/hex.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "knownhosts/knownhosts.h"
#include "platform/paths.h"
#include "sshtools/sshtools.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace brelt::exceptions {

namespace {

using sshtools::ShellQuote;

// The write's exit status when the stored document is no longer the one
// that was read; ssh passes it through and uses 255 for its own failures.
constexpr int kConflictStatus = 75;
// The write's last line once the new document was seen in place.
constexpr std::string_view kSavedMark = "exceptions-saved";
// How long a write waits for another desktop's write in the same folder.
constexpr int kLockWaitSeconds = 20;
// A write answers a line or two; the server's banner and ssh's warnings fit.
constexpr size_t kWriteOutputLimit = 64 * 1024;

std::vector<std::string> sshOptions(const SSHConfig& cfg) {
  std::vector<std::string> opts = sshtools::KeyOnlyOpts(cfg.KeyPath, cfg.ConnectTimeout);
  std::vector<std::string> strict = knownhosts::StrictOpts(platform::Utf8ToPath(cfg.KnownHostsPath));
  opts.insert(opts.end(), strict.begin(), strict.end());
  return opts;
}

// What sha256sum prints for its standard input holding `data`.
std::string sumLine(std::string_view data) { return crypto::HexEncode(crypto::Sha256(data)) + "  -"; }

Result<std::string> uploadSuffix() {
  BRELT_ASSIGN_OR_RETURN(std::vector<uint8_t> rnd, crypto::RandomBytes(6));
#ifdef _WIN32
  int pid = ::_getpid();
#else
  int pid = static_cast<int>(::getpid());
#endif
  return fmt::format(".new{}-{}", pid, crypto::HexEncode(rnd));
}

// The document through a bound: one byte past it tells a document that is
// too long without sending the rest. A name that is there but is no regular
// file (a folder, a dangling link) is an error, never an empty document.
std::string loadCommand(const SSHConfig& cfg) {
  return fmt::format(
      "f={}\n"
      "if [ -f \"$f\" ]; then exec head -c {} -- \"$f\"\n"
      "elif [ -e \"$f\" ] || [ -L \"$f\" ]; then echo \"на сервере $f — не обычный файл; уберите его\" >&2; exit 1\n"
      "fi",
      ShellQuote(cfg.RemoteDir + "/exceptions.json"), kMaxDocumentBytes + 1);
}

// Standard input: the document, then the overlay. The upload goes to names
// of its own and is checked whole before the lock is taken, so a client that
// went away mid-way leaves nothing but a check that fails. Under the lock:
// the stored document must still be the one read, then the overlay and the
// document are renamed (never into a folder) and the document is checked in
// place. Each program the remote shell starts adds to the user's wait, so
// the steps start as few as they can: the upload becomes the document by
// cutting the overlay off its end, and a missing document is not hashed.
std::string saveCommand(const SSHConfig& cfg, std::string_view suffix, std::string_view previous,
                        std::string_view upload, size_t documentSize) {
  return fmt::format(
      "d={0}; s={1}\n"
      "f=\"$d/exceptions.json\"; p=\"$d/phone-overlay.json\"; t=\"$f$s\"; o=\"$p$s\"\n"
      "umask 077 && {{ [ -d \"$d\" ] || mkdir -p -- \"$d\"; }} || exit 1\n"
      "trap 'rm -f -- \"$t\" \"$o\"' EXIT\n"
      "cat >\"$t\" || exit 1\n"
      "[ \"$(sha256sum <\"$t\")\" = '{2}' ] || {{ echo 'запись дошла до сервера не целиком' >&2; exit 1; }}\n"
      "tail -c +{3} -- \"$t\" >\"$o\" && truncate -s {4} -- \"$t\" || exit 1\n"
      "exec 9>>\"$d/exceptions.lock\" || exit 1\n"
      "flock -w {5} 9 || {{ echo 'папку исключений на сервере дольше {5} с занимает другая запись' >&2; exit 1; }}\n"
      "if [ -f \"$f\" ]; then c=$(sha256sum <\"$f\") || exit 1\n"
      "elif [ -e \"$f\" ] || [ -L \"$f\" ]; then echo \"на сервере $f — не обычный файл; уберите его\" >&2; exit 1\n"
      "else c='{6}'\n"
      "fi\n"
      "[ \"$c\" = '{7}' ] || exit {8}\n"
      "mv -fT -- \"$o\" \"$p\" && mv -fT -- \"$t\" \"$f\" || exit 1\n"
      "trap - EXIT\n"
      "[ -f \"$f\" ] && [ ! -e \"$t\" ] || {{ echo 'новый документ исключений не оказался на месте' >&2; exit 1; }}\n"
      "echo {9}",
      ShellQuote(cfg.RemoteDir), ShellQuote(suffix), sumLine(upload), documentSize + 1, documentSize,
      kLockWaitSeconds, sumLine(""), sumLine(previous), kConflictStatus, kSavedMark);
}

}  // namespace

Result<std::unique_ptr<SSHStore>> NewSSHStore(SSHConfig cfg) {
  if (cfg.Host.empty() || cfg.User.empty()) return Fail("exceptions/ssh: не заданы сервер и пользователь");
  if (cfg.Port < 1 || cfg.Port > 65535) return Fail("exceptions/ssh: порт вне 1..65535");
  if (cfg.KeyPath.empty()) return Fail("exceptions/ssh: нет SSH-ключа (только по ключу)");
  if (!cfg.RemoteDir.starts_with("/")) return Fail("exceptions/ssh: RemoteDir должен быть абсолютным");
  BRELT_TRY_WRAP(sshtools::CheckDestination(cfg.User, cfg.Host), "exceptions/ssh");
  return std::make_unique<SSHStore>(std::move(cfg));
}

Result<platform::ProcessResult> SSHStore::run(const Context& ctx, std::string_view command,
                                              std::optional<std::string> input, size_t outputLimit) const {
  auto spec = sshtools::SSHSpec(sshOptions(cfg_), static_cast<int>(cfg_.Port), cfg_.User, cfg_.Host, command);
  spec.stdinData = std::move(input);
  spec.outputLimit = outputLimit;
  BRELT_ASSIGN_OR_RETURN_WRAP(platform::ProcessResult r, platform::Run(ctx, spec), "exceptions/ssh");
  return r;
}

Result<std::string> SSHStore::Load(const Context& ctx) {
  auto r = run(ctx, loadCommand(cfg_), std::nullopt, kMaxDocumentBytes);
  if (!r.has_value() && r.error().is(platform::ErrOutputLimit)) return Fail(ErrDocumentTooLarge);
  if (!r.has_value()) return Fail(r.error());
  if (r->exitCode != 0) return FailWrap("exceptions/ssh", sshtools::FailureOf(*r));
  return std::move(r->out);
}

Status SSHStore::Save(const Context& ctx, std::string_view previous, std::string_view document,
                      std::string_view overlay) {
  auto suffix = uploadSuffix();
  if (!suffix.has_value()) return FailWrap("exceptions/ssh", suffix.error());
  std::string upload;
  upload.reserve(document.size() + overlay.size());
  upload.append(document).append(overlay);
  std::string command = saveCommand(cfg_, *suffix, previous, upload, document.size());
  BRELT_ASSIGN_OR_RETURN(platform::ProcessResult r, run(ctx, command, std::move(upload), kWriteOutputLimit));
  if (r.exitCode == kConflictStatus) return Fail(ErrConflict);
  if (r.exitCode != 0) return FailWrap("exceptions/ssh", sshtools::FailureOf(r));
  if (!strings::TrimSpace(r.out).ends_with(kSavedMark)) return Fail("exceptions/ssh: сервер не подтвердил запись");
  return Ok();
}

}  // namespace brelt::exceptions
