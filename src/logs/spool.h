// Spool: the journal folder, one file of JSON lines a day.
//
// Events are appended to "events-YYYY-MM-DD.jsonl", the date taken from the
// event's own time in its own zone (events made by New are in UTC, so files
// follow UTC days). Every event is redacted first; each append opens the file
// (mode 0600, folder 0700), writes the whole line with one write and closes
// it, so no handle stays open between events. A file whose last byte is not
// a line feed (an append cut short by a killed process) first gets one, so
// the fragment stays a line of its own and every later line is whole. Rotate removes files whose date
// lies before the retention cut-off. Only names of exactly that form belong
// to the journal; other files in the folder are never listed or removed.
//
// THREAD-SAFETY: all methods may be called from any thread. One mutex
// serialises appends and removals, so lines of concurrent events never
// interleave; redaction and encoding run outside it, and listing (Files,
// LastWrite) does not take it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "logs/event.h"
#include "logs/instant.h"
#include "logs/redactor.h"

namespace brelt::logs {

// A count together with the error that ended the work, if any: a pass that
// fails midway still reports what it had done.
struct Outcome {
  int count = 0;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

class Spool {
 public:
  const std::filesystem::path& Dir() const { return dir_; }

  // A zero Time is stamped with the current time in UTC.
  ::brelt::Status Append(Event ev);
  // Full paths of the journal files, ascending (so by date).
  Result<std::vector<std::filesystem::path>> Files() const;
  // Removes the journal files dated before (now − keep), cut down to a whole
  // UTC day. A file whose name holds no calendar date stays.
  Outcome Rotate(const Instant& now, std::chrono::nanoseconds keep);
  // The latest modification time among the journal files, in the machine's
  // zone; the zero instant when there is none.
  Result<Instant> LastWrite() const;

  // The file for that time's date in that time's zone.
  std::filesystem::path fileFor(const Instant& t) const;
  // The date in a journal file's name, at 00:00 UTC; none for another name or
  // a date that is no calendar date.
  static std::optional<Instant> fileDate(const std::filesystem::path& p);

 private:
  friend Result<std::shared_ptr<Spool>> NewSpool(const std::filesystem::path& dir,
                                                 std::shared_ptr<const Redactor> red);
  Spool(std::filesystem::path dir, std::shared_ptr<const Redactor> red)
      : dir_(std::move(dir)), red_(std::move(red)) {}

  std::filesystem::path dir_;
  std::shared_ptr<const Redactor> red_;
  std::mutex mu_;
};

// Creates `dir` with its missing parents (mode 0700). A spool never exists
// without a redactor: that is what keeps secrets off the disk.
Result<std::shared_ptr<Spool>> NewSpool(const std::filesystem::path& dir, std::shared_ptr<const Redactor> red);

}  // namespace brelt::logs
