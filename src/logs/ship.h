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
// A damaged "shipped.json" never stops the service: the next pass or
// rotation sets it aside beside itself ("shipped.json.damaged-<UTC time>"),
// says so in the log and the journal, and ships every journal file again
// (the server's copies are whole files, so a second copy only replaces the
// first).
//
// A pass runs under the caller's context and at most kShipPassDeadline.
//
// THREAD-SAFETY: every method may be called from any thread. Passes (and
// rewrites of the state) take turns under one mutex held through the ssh
// and scp runs; the status reads (LastShipped, PendingCount) take only a
// small lock over the recorded state, so they answer at once also while a
// pass runs, from the state as the pass found it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "logs/shipper.h"
#include "logs/spool.h"
#include "logs/transport.h"

namespace brelt::logs {

// Shipping runs at once and then every kShipPeriod in the journal loop.
inline constexpr std::chrono::minutes kShipPeriod{5};

// The longest a shipping pass may take, whatever the server does.
inline constexpr std::chrono::minutes kShipPassDeadline{10};

// Journal files older than this many days are deleted on the logs server.
inline constexpr int kRemoteRetentionDays = 30;

// The state file's name in the journal folder.
inline constexpr std::string_view kShipStateName = "shipped.json";

// The bytes a shipping pass sends for one journal file: the file as it is
// at this moment, read once (events were redacted before they were written,
// so nothing changes them on the way). The journal preview shows these very
// bytes, so what the user sees is what the operator gets.
Result<std::string> OutgoingBytes(const std::filesystem::path& journalFile);

// Loads "shipped.json" of the spool's folder: a missing file is an empty
// state; a damaged one is set aside by the first pass or rotation (above);
// an unreadable one is reported on `log` and fails each pass ("logs: чтение
// состояния досыла: …") until it can be read. Only a missing spool or
// transport fails.
Result<std::shared_ptr<Shipper>> NewShipper(std::shared_ptr<Spool> spool, std::shared_ptr<Transport> tr,
                                            log::Logger log = log::Logger());

}  // namespace brelt::logs
