// Where the journal of `brelt serve` lives, and the ssh key for the logs
// server.
//
// The journal folder is "logs" in the per-user configuration folder
// "vpn-brelt"; no secrets are registered up front (the server swap registers
// its password at run time). Shipping needs a client profile and a key for the
// logs server.
#pragma once

#include <filesystem>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "logs/recorder.h"

namespace brelt::schema {
struct Client;
}  // namespace brelt::schema

namespace brelt::logs {

// The private key for the logs server: the path in DOZURUVI_LOGS_SSH_KEY when
// it is set, not empty and names something whose status can be read; else
// "logs-ssh-key" in `configDir` (the per-user configuration folder) when that
// exists; else none. The exceptions store and the device manager fall back to
// the same lookup.
std::optional<std::filesystem::path> logsSSHKeyPath(const std::filesystem::path& configDir);

// The journal recorder, built once at service start. `client` is the loaded
// profile, or null when none was given.
Result<Recorder> buildRecorder(const schema::Client* client);

// Journal files are kept for the last 31 UTC dates, today's included, and
// rotation looks for older ones every 6 hours.
inline constexpr std::chrono::days kJournalKeep{30};
inline constexpr std::chrono::hours kRotatePeriod{6};

// The journal loop of `brelt serve`: rotates at once and then every
// kRotatePeriod of `clock` until `ctx` ends; a failed rotation costs the Warn
// record "журнал: ротация не удалась", which carries no error text. Returns at once for an absent recorder. Blocks
// the calling thread. Shipping joins this loop with its transport.
void logsLoop(const Context& ctx, const Recorder& rec, const log::Logger& log = log::Logger(),
              TickerClock& clock = SteadyTickerClock());

}  // namespace brelt::logs
