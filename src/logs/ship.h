// Journal shipping: the Shipper that copies every journal file that is new
// or has grown since it was last sent, whole, through a Transport, and
// remembers what it sent in "shipped.json" beside the journal files:
//
//   {
//     "sent": {
//       "events-2025-03-01.jsonl": 5120
//     },
//     "last_shipped": "2025-03-01T10:05:00.123Z"
//   }
//
// A pass sends snapshots: each pending file is read once into a staging
// folder inside the journal folder and that copy is sent, so the size
// recorded is exactly what was read and sent. Events appended meanwhile make
// the file pending again and go out with the next pass; none is counted as
// shipped without having been sent.
//
// Two processes of one user may ship the same journal. A pass, and every
// rewrite of the state, runs under an operating-system lock on
// "shipped.json.lock": it re-reads the state from disk, applies its own
// change and writes the merged result, so neither process rewrites the state
// from its own memory alone, and the second pass finds the first one's work.
//
// THREAD-SAFETY: every method may be called from any thread; one mutex is
// held through a whole pass (the ssh and scp runs included), so a status
// read made during a pass waits for it to end.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "logs/shipper.h"
#include "logs/spool.h"
#include "logs/transport.h"

namespace brelt::logs {

// Shipping runs at once and then every kShipPeriod in the journal loop.
inline constexpr std::chrono::minutes kShipPeriod{5};

// Journal files older than this many days are deleted on the logs server.
inline constexpr int kRemoteRetentionDays = 30;

// The state file's name in the journal folder.
inline constexpr std::string_view kShipStateName = "shipped.json";

// Loads "shipped.json" of the spool's folder: a missing file is an empty
// state; an unreadable or damaged one fails ("logs: чтение состояния
// досыла: …", "logs: состояние досыла повреждено: …").
Result<std::shared_ptr<Shipper>> NewShipper(std::shared_ptr<Spool> spool, std::shared_ptr<Transport> tr);

}  // namespace brelt::logs
