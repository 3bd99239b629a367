#include "logs/build.h"

#include <system_error>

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

// Shipping attaches here once the logs-server transport exists: a profile and
// a key are what it needs. Until then the journal is kept locally only.
ShipperFactory shippingFor(const schema::Client* client, const fs::path& configDir) {
  if (client == nullptr || !logsSSHKeyPath(configDir).has_value()) return {};
  return {};
}

}  // namespace

std::optional<fs::path> logsSSHKeyPath(const fs::path& configDir) {
  std::string fromEnv = platform::GetEnv("DOZURUVI_LOGS_SSH_KEY");
  if (!fromEnv.empty()) {
    fs::path p = platform::Utf8ToPath(fromEnv);
    if (statable(p)) return p;
  }
  fs::path inConfig = configDir / "logs-ssh-key";
  if (statable(inConfig)) return inConfig;
  return std::nullopt;
}

Result<Recorder> buildRecorder(const schema::Client* client) {
  auto base = platform::UserConfigDir();
  if (!base.has_value()) return FailWrap("каталог журнала", base.error());
  fs::path configDir = *base / "vpn-brelt";
  return NewRecorder(configDir / "logs", {}, shippingFor(client, configDir));
}

void logsLoop(const Context& ctx, const Recorder& rec, const log::Logger& log, TickerClock& clock) {
  if (!rec) return;
  RunTicker(
      ctx, kRotatePeriod,
      [&rec, &log](const Context&) {
        if (!rec.Rotate(Instant::Now(), kJournalKeep).ok()) log.warn("журнал: ротация не удалась");
      },
      clock);
}

}  // namespace brelt::logs
