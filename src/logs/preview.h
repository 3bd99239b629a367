// The journal preview route of the local service: the most recent journal
// lines exactly as shipping sends them to the operator (the bytes that
// OutgoingBytes reads, already redacted when they were written), newest
// first, with the shipping state and a sentence on what never leaves the
// desktop. The service routes GET "/api/v1/journal/preview?limit=N" (behind
// the bearer token, no body read) here:
//
//   200 {"lines":[{"file":"events-2025-03-01.jsonl","text":"{…}"},…],
//        "shipping":{"configured":…,"server":…,"last_shipped":…,"pending_files":…,"stale":…},
//        "never_shipped":"…"}
//   400 {"error":"limit: нужно целое число от 1 до 200, пришло \"…\""}
//   502 {"error":"журнал для просмотра недоступен"}
//
// Lines are whole however long they are; the window folds them.
//
// THREAD-SAFETY: call from any request thread; files are only read, and the
// shipping state is the one the logs-status route reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "logs/instant.h"
#include "logs/recorder.h"
#include "logs/spool.h"

namespace brelt::logs {

inline constexpr int kPreviewDefault = 50;
inline constexpr int kPreviewMax = 200;

// What never reaches the operator, said once for the window.
inline constexpr std::string_view kNeverShipped =
    "Токены, пароли и ключи оператор не получает никогда: они заменяются на «[вырезано]» ещё до записи "
    "в журнал на этом компьютере, а уходит на сервер логов только уже записанный журнал.";

struct PreviewLine {
  std::string File;  // the journal file's name
  std::string Text;  // the line as shipped, without its line feed
};

struct Preview {
  std::vector<PreviewLine> Lines;  // newest first
  logs::Status Shipping;
  std::string Server;  // the logs server's name; empty without shipping
  void write(json::Writer& w) const;
};

struct PreviewReply {
  int Status = 200;
  std::optional<Preview> Body;  // set below 400
  std::string Error;            // set from 400

  void write(json::Writer& w) const;
};

// The `limit` query value: absent is kPreviewDefault; else decimal digits
// naming 1..kPreviewMax.
Result<int> ParsePreviewLimit(const std::optional<std::string>& raw);

// The `limit` most recent lines of the spool's journal files, newest first,
// each exactly as OutgoingBytes gives it.
Result<std::vector<PreviewLine>> RecentLines(const Spool& spool, int limit);

// An absent recorder answers no line and shipping not configured. A journal
// that cannot be read logs the Warn record "журнал для просмотра недоступен"
// with the cause and answers 502 with that text alone.
PreviewReply handleJournalPreview(const Recorder& rec, const std::optional<std::string>& limit, const Instant& now,
                                  const log::Logger& log);

}  // namespace brelt::logs
