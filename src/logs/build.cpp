#include "logs/build.h"

#include <system_error>

#include "logs/ship.h"
#include "platform/paths.h"
#include "schema/client.h"

namespace brelt::logs {

namespace fs = std::filesystem;

namespace {

bool statable(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

std::optional<fs::path> logsSSHKeyPath(const fs::path& configDir, std::string_view envKey) {
  if (!envKey.empty()) {
    fs::path p = platform::Utf8ToPath(envKey);
    if (statable(p)) return p;
  }
  fs::path inConfig = configDir / "logs-ssh-key";
  if (statable(inConfig)) return inConfig;
  return std::nullopt;
}

std::optional<SSHConfig> shippingConfig(const schema::Client* client, const fs::path& configDir,
                                        const ShippingEnv& env) {
  if (client == nullptr) return std::nullopt;
  std::optional<fs::path> key = logsSSHKeyPath(configDir, env.SSHKey);
  if (!key.has_value()) return std::nullopt;
  SSHConfig cfg;
  cfg.Host = client->LogsServer.Host;
  cfg.Port = client->LogsServer.Port;
  cfg.User = client->LogsServer.SSHUser;
  cfg.KeyPath = *key;
  cfg.KnownHostsPath = configDir / "known_hosts";
  cfg.RemoteDir = env.RemoteDir.empty() ? "/var/lib/vpn-brelt-logs/" + client->ClientID : env.RemoteDir;
  cfg.RetentionDays = kRemoteRetentionDays;
  cfg.ConnectTimeout = 0;
  return cfg;
}

ShipperFactory SSHShipping(SSHConfig cfg, ToolRunner runner) {
  return [cfg = std::move(cfg), runner = std::move(runner)](
             const std::shared_ptr<Spool>& spool) -> Result<std::shared_ptr<Shipper>> {
    BRELT_ASSIGN_OR_RETURN(std::shared_ptr<SSHTransport> tr, NewSSHTransport(cfg, runner));
    return NewShipper(spool, std::move(tr));
  };
}

Result<Recorder> buildRecorder(const schema::Client* client, const ShippingEnv& env) {
  auto base = platform::UserConfigDir();
  if (!base.has_value()) return FailWrap("каталог журнала", base.error());
  return buildRecorderIn(client, *base / "vpn-brelt", env);
}

Result<Recorder> buildRecorderIn(const schema::Client* client, const fs::path& configDir, const ShippingEnv& env) {
  std::optional<SSHConfig> shipping = shippingConfig(client, configDir, env);
  return NewRecorder(configDir / "logs", {}, shipping ? SSHShipping(std::move(*shipping)) : ShipperFactory());
}

// The ticker beats at the shipping period; rotation falls due on the beats
// at whole multiples of its own period after the first passes.
void logsLoop(const Context& ctx, const Recorder& rec, const log::Logger& log, TickerClock& clock) {
  if (!rec) return;
  auto rotate = [&rec, &log] {
    if (!rec.Rotate(Instant::Now(), kJournalKeep).ok()) log.warn("журнал: ротация не удалась");
  };
  auto ship = [&rec, &log](const Context& c) {
    // Cancellation is no failure: a pass cut short by the service's stop
    // leaves the files pending without a word.
    if (!rec.ShipNow(c).ok() && !c.done()) log.info("журнал: досыл отложен (сервер недоступен?)");
  };
  std::optional<TickerClock::TimePoint> nextRotation;
  RunTicker(
      ctx, kShipPeriod,
      [&](const Context& c) {
        if (!nextRotation.has_value()) {
          rotate();
          ship(c);
          nextRotation = clock.now() + kRotatePeriod;
          return;
        }
        if (clock.now() >= *nextRotation) {
          rotate();
          while (*nextRotation <= clock.now()) *nextRotation += kRotatePeriod;
        }
        ship(c);
      },
      clock);
}

// A window that opens while the loop sleeps ends no sooner than the sleep
// does, so waking a window's length after an empty look never misses one.
void foldLoop(const Context& ctx, const Recorder& rec, const log::Logger& log, TickerClock& clock) {
  if (!rec) return;
  while (!ctx.done()) {
    TickerClock::TimePoint due = rec.NextFoldDue().value_or(clock.now() + kFoldWindow);
    if (!clock.sleepUntil(ctx, due)) return;
    if (auto st = rec.FlushDueFolds(); !st.has_value()) {
      log.warn("журнал: свёрнутые строки не записаны", {{"err", st.error().message()}});
    }
  }
}

}  // namespace brelt::logs
