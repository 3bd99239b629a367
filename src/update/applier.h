// Replacing the console's executable with a build the operator signed, and
// putting the previous build back.
//
// Apply checks the manifest (signature, version, platform, size, hash, the
// downgrade rules) before anything on the disk changes, writes the new
// executable in full beside the target and flushes it to stable storage,
// keeps a copy of the executable it replaces with a note of both versions,
// and swaps the new file in by one rename: at every moment the target path
// holds either the complete old or the complete new executable.
//
// THREAD-SAFETY: an Applier is used by one thread (each apply-update or
// rollback-update run is its own short process).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "command/replay_guard.h"
#include "update/manifest.h"
#include "update/verifier.h"

namespace brelt::update {

// The operating system and architecture of this build.
inline constexpr std::string_view kBuildPlatform = "windows/amd64";

inline constexpr std::string_view kPreviousBinaryName = "previous-binary";
inline constexpr std::string_view kRollbackNoteName = "rollback.json";

struct RollbackNote {
  std::string PreviousVersion;
  std::string ReplacedVersion;
  bool Found = false;
};

struct Applier {
  std::filesystem::path Target;     // the executable to replace
  std::filesystem::path BackupDir;  // previous-binary and rollback.json
  std::string CurrentVersion;       // the version of the running build
  std::optional<update::Verifier> Verifier;  // none refuses every manifest
  std::string Platform;                      // empty: kBuildPlatform
  std::shared_ptr<command::ReplayReserver> Replay;                // nonce store for downgrades; may be none
  std::function<std::chrono::system_clock::time_point()> Now;  // none: the system clock
  // Called with a step's name at each boundary between steps that change the
  // disk; tests stop the process there to check what a crash would leave.
  std::function<void(std::string_view step)> OnStep;

  Status Apply(const std::filesystem::path& newFile, const Manifest& m) const;
  Status Rollback() const;
  // The note of the last apply; a missing or undecodable note is not found.
  RollbackNote RollbackInfo() const;

  // previous-binary (a copy of Target) and rollback.json in BackupDir.
  Status saveBackup(std::string_view replacedVersion) const;

 private:
  std::chrono::system_clock::time_point now() const;
  void step(std::string_view name) const;
  Status checkDowngrade(const Manifest& m) const;
  Status swapIn(std::string_view bytes, const Manifest& m) const;
};

// Reads the whole source and replaces the destination with it through
// destination + ".tmp" (written with `mode`, flushed) and a rename.
Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to, int mode);

// The per-user folder's "update-backup"; fails when that folder is unknown.
Result<std::filesystem::path> updateBackupDir();
// The per-user folder's "update-replay.jsonl"; empty when that folder is unknown.
std::filesystem::path updateReplayPath();

}  // namespace brelt::update
