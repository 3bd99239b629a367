// The nonce store that lets a signed command (or a signed downgrade) take
// effect once. It remembers each nonce it let through until the expiry that
// came with it, through the whole second of that expiry, and keeps its memory
// in a small file (one JSON line {"n":…,"e":…} per nonce, rewritten at every
// reservation) so that a restart does not open the door again.
//
// Several processes of one user may keep guards over one file (two `brelt
// serve` at once): each reservation takes an operating-system lock on the
// file's sibling "<file>.lock", merges the file into its memory, checks, and
// rewrites the file, so a nonce let through by any of them is refused by all.
//
// THREAD-SAFETY: Reserve may be called from any thread; one mutex and the
// file lock are held through the merge, the check and the file rewrite, so
// of two concurrent reservations of one nonce, in one process or in two,
// exactly one succeeds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace brelt::command {

// What the update applier needs of a guard.
class ReplayReserver {
 public:
  virtual ~ReplayReserver() = default;
  // Success means the nonce was new and is now remembered until `expiry`
  // (seconds since the Unix epoch). `now` is the caller's own instant for its
  // time checks. A nonce still remembered fails with ErrReplay.
  virtual Status Reserve(std::string_view nonce, int64_t expiry, std::chrono::system_clock::time_point now) = 0;
};

class ReplayGuard final : public ReplayReserver {
 public:
  Status Reserve(std::string_view nonce, int64_t expiry, std::chrono::system_clock::time_point now) override;

 private:
  friend Result<std::shared_ptr<ReplayGuard>> NewReplayGuard(const std::filesystem::path& path);
  explicit ReplayGuard(std::filesystem::path path) : path_(std::move(path)) {}
  Result<platform::FileLock> lockFile() const;
  Status load(int64_t now);
  std::string encode() const;

  std::mutex mu_;
  std::map<std::string, int64_t> seen_;
  std::filesystem::path path_;  // empty: memory only
};

// A guard over `path` (its folder is created with mode 0700) with the
// unexpired records of the file loaded; an empty path keeps the guard in
// memory only. A damaged line costs only its record; an unreadable file or a
// line over 4 MiB fails.
Result<std::shared_ptr<ReplayGuard>> NewReplayGuard(const std::filesystem::path& path);

}  // namespace brelt::command
