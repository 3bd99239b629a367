// Where the journal of `brelt serve` lives, and the ssh key for the logs
// server.
//
// The journal folder is "logs" in the per-user configuration folder
// "vpn-brelt"; no secrets are registered up front (the server swap registers
// its password at run time). Shipping needs a client profile and a key for the
// logs server; the environment is read once, at service start, by
// buildRecorder, and the functions below take its values as parameters.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "logs/recorder.h"
#include "logs/transport.h"

namespace brelt::schema {
struct Client;
}  // namespace brelt::schema

namespace brelt::logs {

// The private key for the logs server: the path in DOZURUVI_LOGS_SSH_KEY when
// it is set, not empty and names something whose status can be read; else
// "logs-ssh-key" in `configDir` (the per-user configuration folder) when that
// exists; else none. The exceptions store and the device manager fall back to
// the same lookup.
std::optional<std::filesystem::path> logsSSHKeyPath(const std::filesystem::path& configDir, std::string_view envKey);

// The settings that shape shipping (the service's settings, read once at
// start).
struct ShippingEnv {
  std::string SSHKey;     // DOZURUVI_LOGS_SSH_KEY
  std::string RemoteDir;  // DOZURUVI_LOGS_REMOTE_DIR
};

// The logs server's configuration from the profile: none without a profile
// or without a key. RemoteDir is env.RemoteDir when not empty, else
// "/var/lib/vpn-brelt-logs/" and the client id; the pin file is "known_hosts"
// in `configDir`; remote files are kept 30 days.
std::optional<SSHConfig> shippingConfig(const schema::Client* client, const std::filesystem::path& configDir,
                                        const ShippingEnv& env);

// A recorder's shipping: the ssh transport and the shipper on its spool,
// their errors unchanged. `runner` empty: the real ssh and scp.
ShipperFactory SSHShipping(SSHConfig cfg, ToolRunner runner = {});

// The journal recorder, built once at service start. `client` is the loaded
// profile, or null when none was given.
Result<Recorder> buildRecorder(const schema::Client* client, const ShippingEnv& env = {});
// As buildRecorder, with the per-user configuration folder and the
// environment given.
Result<Recorder> buildRecorderIn(const schema::Client* client, const std::filesystem::path& configDir,
                                 const ShippingEnv& env);

// Journal files are kept for the last 31 UTC dates, today's included, and
// rotation looks for older ones every 6 hours.
inline constexpr std::chrono::days kJournalKeep{30};
inline constexpr std::chrono::hours kRotatePeriod{6};

// The journal loop of `brelt serve`: rotates and ships at once, then ships
// every kShipPeriod and rotates every kRotatePeriod of `clock`, both counted
// from the end of the first passes, until `ctx` ends. Passes take turns on
// the calling thread. A failed rotation costs the Warn record "журнал:
// ротация не удалась", a failed shipment the Info record "журнал: досыл
// отложен (сервер недоступен?)"; neither carries the error's text, and a
// shipment cut short by the end of `ctx` logs nothing. Returns at once for
// an absent recorder.
void logsLoop(const Context& ctx, const Recorder& rec, const log::Logger& log = log::Logger(),
              TickerClock& clock = SteadyTickerClock());

// The folding loop of `brelt serve`: writes the folded lines of each window
// (logs/fold.h) when it ends, until `ctx` ends; `clock` must be the one the
// recorder's folder was made with. A failed write costs the Warn record
// "журнал: свёрнутые строки не записаны" with `err`. What the last window
// holds when `ctx` ends is the runner's to write (Recorder::FlushFolds),
// once nothing can add to it any more. Returns at once for an absent
// recorder.
void foldLoop(const Context& ctx, const Recorder& rec, const log::Logger& log = log::Logger(),
              TickerClock& clock = SteadyTickerClock());

}  // namespace brelt::logs
