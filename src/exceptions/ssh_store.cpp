#include "exceptions/ssh_store.h"

#include <system_error>

#include <fmt/format.h>

#include "crypto/hex.h"
#include "crypto/random.h"
#include "knownhosts/knownhosts.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sshtools/sshtools.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace brelt::exceptions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDocument = "exceptions.json";
constexpr std::string_view kOverlay = "phone-overlay.json";

// A fresh private folder under the system's temporary folder, removed with
// everything in it when the object goes.
class LocalScratch {
 public:
  static Result<LocalScratch> Create() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      BRELT_ASSIGN_OR_RETURN(std::vector<uint8_t> rnd, crypto::RandomBytes(8));
      fs::path p = platform::TempDir() / ("brelt-exc-" + crypto::HexEncode(rnd));
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        BRELT_TRY(platform::Chmod(p, 0700));
        return LocalScratch(p);
      }
      if (ec) return Failf("временный каталог {}: {}", platform::PathToUtf8(p), ec.message());
    }
    return Fail("временный каталог: не удалось выбрать имя");
  }
  LocalScratch(LocalScratch&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  ~LocalScratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit LocalScratch(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

Status writePrivate(const fs::path& p, std::string_view data) {
  BRELT_ASSIGN_OR_RETURN(platform::OutFile f, platform::OutFile::Create(p, 0600));
  BRELT_TRY(f.Write(data));
  return f.Close();
}

}  // namespace

std::string uploadSuffix() {
#ifdef _WIN32
  return fmt::format(".new{}", ::_getpid());
#else
  return fmt::format(".new{}", ::getpid());
#endif
}

Result<std::unique_ptr<SSHStore>> NewSSHStore(SSHConfig cfg) {
  if (cfg.Host.empty() || cfg.User.empty()) return Fail("exceptions/ssh: не заданы сервер и пользователь");
  if (cfg.Port < 1 || cfg.Port > 65535) return Fail("exceptions/ssh: порт вне 1..65535");
  if (cfg.KeyPath.empty()) return Fail("exceptions/ssh: нет SSH-ключа (только по ключу)");
  if (!cfg.RemoteDir.starts_with("/")) return Fail("exceptions/ssh: RemoteDir должен быть абсолютным");
  BRELT_TRY_WRAP(sshtools::CheckDestination(cfg.User, cfg.Host), "exceptions/ssh");
  return std::make_unique<SSHStore>(std::move(cfg));
}

std::string SSHStore::folder() const { return cfg_.RemoteDir + "/"; }

std::vector<std::string> SSHStore::options() const {
  std::vector<std::string> opts = sshtools::KeyOnlyOpts(cfg_.KeyPath, cfg_.ConnectTimeout);
  std::vector<std::string> strict = knownhosts::StrictOpts(platform::Utf8ToPath(cfg_.KnownHostsPath));
  opts.insert(opts.end(), strict.begin(), strict.end());
  return opts;
}

Result<std::string> SSHStore::remote(const Context& ctx, std::string_view command) const {
  auto spec = sshtools::SSHSpec(options(), static_cast<int>(cfg_.Port), cfg_.User, cfg_.Host, command);
  BRELT_ASSIGN_OR_RETURN_WRAP(platform::ProcessResult r, sshtools::Run(ctx, spec), "exceptions/ssh");
  return std::move(r.out);
}

Result<std::string> SSHStore::Load(const Context& ctx) {
  std::string file = sshtools::ShellQuote(folder() + std::string(kDocument));
  return remote(ctx, fmt::format("if [ -f {0} ]; then cat {0}; fi", file));
}

Status SSHStore::Save(const Context& ctx, std::string_view document, std::string_view overlay) {
  BRELT_TRY(remote(ctx, "umask 077 && mkdir -p " + sshtools::ShellQuote(cfg_.RemoteDir)));

  auto scratch = LocalScratch::Create();
  if (!scratch.has_value()) return FailWrap("exceptions/ssh", scratch.error());
  std::string suffix = uploadSuffix();
  std::string docTmp = std::string(kDocument) + suffix;
  std::string overlayTmp = std::string(kOverlay) + suffix;
  fs::path localDoc = scratch->path() / docTmp;
  fs::path localOverlay = scratch->path() / overlayTmp;
  BRELT_TRY_WRAP(writePrivate(localDoc, document), "exceptions/ssh");
  BRELT_TRY_WRAP(writePrivate(localOverlay, overlay), "exceptions/ssh");

  auto copy = sshtools::SCPSpec(options(), static_cast<int>(cfg_.Port),
                                {platform::PathToUtf8(localDoc), platform::PathToUtf8(localOverlay)}, cfg_.User,
                                cfg_.Host, folder());
  BRELT_TRY_WRAP(sshtools::Run(ctx, copy), "exceptions/ssh: scp");

  // The overlay first: a document never names a revision whose overlay the
  // phones cannot get yet.
  std::string f = folder();
  using sshtools::ShellQuote;
  BRELT_TRY(remote(ctx, fmt::format("mv -f {} {} && mv -f {} {}", ShellQuote(f + overlayTmp),
                                    ShellQuote(f + std::string(kOverlay)), ShellQuote(f + docTmp),
                                    ShellQuote(f + std::string(kDocument)))));
  return Ok();
}

}  // namespace brelt::exceptions
