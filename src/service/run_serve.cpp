#include "service/run_serve.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "device/build.h"
#include "exceptions/build.h"
#include "logs/build.h"
#include "oslayer/windows_os.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "schema/client.h"
#include "serverswap/swapper.h"
#include "service/server.h"
#include "service/settings.h"
#include "web/page.h"

namespace brelt::service {
namespace {

// Where the activities beside the HTTP server start: the watchdog loop
// (healLoop: a reconcile pass at once, then every 30 seconds), the captive
// gap's expiry (captiveLoop: an earlier run's gap closed at once, each gap
// when its time is up), the journal loop (logsLoop: rotation and shipping)
// and the journal's folding loop (foldLoop: the counts of repeated refusals
// at each minute's end). Each runs on its own thread under `run`, which a
// signal cancels.
std::vector<std::jthread> startBackgroundLoops(const Context& run, Server& srv, const logs::Recorder& rec) {
  std::vector<std::jthread> loops;
  loops.emplace_back([run, &srv] { srv.healLoop(run); });
  loops.emplace_back([run, &srv] { srv.captiveLoop(run); });
  if (rec) {
    loops.emplace_back([run, rec] { logs::logsLoop(run, rec); });
    loops.emplace_back([run, rec] { logs::foldLoop(run, rec); });
  }
  return loops;
}

// Serves until Serve fails or `signals` fires; see run_serve.h. A signal
// that came before (while the files were being written) stops the service
// at once, the same way.
Status serveUntilStopped(Server& srv, const logs::Recorder& rec, const platform::SignalCatcher& signals) {
  const std::filesystem::path addrPath = AddrFilePath(srv.TokenPath());
  if (auto st = platform::WriteFileAtomic(addrPath, srv.Addr(), 0600); !st.has_value()) {
    (void)srv.Close();  // cannot fail (it logs its own trouble); the address file's error is the one to report
    return FailWrap("файл адреса", st.error());
  }
  fmt::print(stderr, "служба брельта: {} (токен в файле {}, наружу не печатается)\n", srv.Addr(),
             platform::PathToUtf8(srv.TokenPath()));
  std::fflush(stderr);

  CancelSource runStop(signals.context());
  std::vector<std::jthread> loops = startBackgroundLoops(runStop.context(), srv, rec);

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Status> served;
  std::thread serving([&] {
    Status st = srv.Serve();
    {
      std::lock_guard lk(mu);
      served = std::move(st);
    }
    cv.notify_all();
  });
  bool signalled;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, signals.context().stopToken(), [&] { return served.has_value(); });
    signalled = !served.has_value();
  }
  Status result = Ok();
  if (signalled) result = srv.Shutdown(Context::Background());
  serving.join();
  if (!signalled) result = std::move(*served);
  // The address is no secret and the next start rewrites the file; the
  // service's own result matters more.
  (void)platform::RemoveFile(addrPath);
  runStop.cancel();
  loops.clear();
  // No request runs any more, so the counts of folded refusals are final.
  if (auto st = rec.FlushFolds(); !st.has_value()) {
    log::Logger().warn("журнал: свёрнутые строки не записаны", {{"err", st.error().message()}});
  }
  return result;
}

constexpr auto kCloseGapTimeout = std::chrono::seconds(30);

// A gap of the captive portal lives in memory; one left by a service that
// died would stay open with nobody to close it.
void closeLeftoverGap(oslayer::WindowsOS& os, const log::Logger& logger) {
  if (auto closed = os.CloseGap(Context::Background().withTimeout(kCloseGapTimeout)); !closed.has_value()) {
    logger.warn("щель Wi-Fi от прошлого запуска не закрыта", {{"err", closed.error().message()}});
  }
}

}  // namespace

oslayer::WindowsOSConfig DesktopSettings(const Settings& settings, std::string_view profilePath) {
  oslayer::WindowsOSConfig cfg;
  cfg.ClientConfPath = settings.ClientConf;
  cfg.SubscriptionURL = settings.SubURL;
  if (!profilePath.empty()) {
    cfg.SubscriptionFile =
        platform::PathToUtf8(platform::Utf8ToPath(profilePath).parent_path() / "subscription.txt");
  }
  if (!settings.IPEchoURL.empty()) cfg.ExternalIPURL = settings.IPEchoURL;
  if (!settings.CaptiveProbeURL.empty()) cfg.CaptiveProbeURL = settings.CaptiveProbeURL;
  cfg.HappPath = settings.HappExe;
  if (settings.DNSProbeWindow.has_value()) cfg.DNSProbeWindow = *settings.DNSProbeWindow;
  return cfg;
}

std::filesystem::path AddrFilePath(const std::filesystem::path& tokenPath) {
  return tokenPath.parent_path() / "service-addr";
}

std::filesystem::path CommandReplayPath() {
  auto dir = platform::BreltConfigDir();
  if (!dir.has_value()) return {};
  return *dir / "command-replay.jsonl";
}

Status RunServe(std::string_view profilePath) {
  // Caught before the token and address files exist and until both are
  // gone again, so a stop at any moment ends with exit 0 and no files left.
  platform::SignalCatcher signals;
  std::optional<schema::Client> profile;
  if (!profilePath.empty()) {
    BRELT_ASSIGN_OR_RETURN(schema::Client loaded, schema::Load(platform::Utf8ToPath(profilePath)));
    profile = std::move(loaded);
  }
  // The journal, the pins and the keys live in the per-user folder too and are
  // made before the token: a folder that is not the user's own is refused
  // before anything is written into it.
  if (auto dir = platform::BreltConfigDir(); dir.has_value()) {
    BRELT_TRY_WRAP(platform::EnsureOwnDir(*dir), "service: каталог токена");
  }
  // The settings, once: the file beside the profile and the environment.
  const Settings settings = LoadSettings(SettingsFileFor(platform::Utf8ToPath(profilePath)));
  log::Logger logger;
  for (const std::string& problem : settings.Problems) logger.warn("настройка не принята", {{"err", problem}});
  BRELT_ASSIGN_OR_RETURN(logs::Recorder rec,
                         logs::buildRecorder(profile ? &*profile : nullptr,
                                             {.SSHKey = settings.LogsSSHKey, .RemoteDir = settings.LogsRemoteDir}));

  Config cfg;
  cfg.Routing = profile ? profile->RoutingMode() : std::string();
  std::shared_ptr<oslayer::WindowsOS> seam = oslayer::NewWindowsOS(DesktopSettings(settings, profilePath));
  closeLeftoverGap(*seam, logger);
  cfg.Privileged = seam;
  // The per-user folder is optional here: without it the devices and the
  // exceptions store are simply not configured.
  std::optional<std::filesystem::path> configDir;
  if (auto dir = platform::BreltConfigDir(); dir.has_value()) configDir = std::move(*dir);
  const schema::Client* client = profile ? &*profile : nullptr;
  const device::DeviceEnv deviceEnv{.Root = settings.DeviceRoot,
                                    .SSHKey = settings.DeviceSSHKey,
                                    .SSHUser = settings.DeviceSSHUser,
                                    .BoxHome = settings.DeviceBoxHome,
                                    .Slug = settings.DeviceSlug,
                                    .LogsSSHKey = settings.LogsSSHKey};
  if (auto devices = device::buildDevices(client, deviceEnv, configDir); devices.has_value()) {
    cfg.Devices = std::move(*devices);
  } else {
    logger.warn("устройства недоступны, служба работает без них", {{"err", devices.error().message()}});
  }
  cfg.Exceptions = exceptions::buildExceptions(client, configDir,
                                               {.BaseRu = settings.BaseRu,
                                                .ProgramFiles = settings.ProgramFiles,
                                                .ExcSSHKey = settings.ExcSSHKey,
                                                .ExcRemoteDir = settings.ExcRemoteDir,
                                                .LogsSSHKey = settings.LogsSSHKey});
  BRELT_ASSIGN_OR_RETURN(cfg.Swapper, serverswap::buildSwapper(rec, cfg.Privileged, settings.ClientConf));
  cfg.ReopenHint = settings.ReopenHint;
  cfg.ReplayPath = CommandReplayPath();
  cfg.Client = std::move(profile);
  cfg.Recorder = rec;
  // A template that does not parse is a broken build: refuse to start rather than fail every window.
  BRELT_TRY(web::CheckTemplate());
  BRELT_ASSIGN_OR_RETURN(std::unique_ptr<Server> srv, Server::New(std::move(cfg)));
  return serveUntilStopped(*srv, rec, signals);
}

}  // namespace brelt::service
