// Replacing the console's executable with a build the operator signed, and
// putting the previous build back.
//
// Apply checks the manifest (signature, version, platform, the downgrade
// rules) before anything on the disk changes, then streams the new
// executable into a file beside the target, hashing and counting what it
// writes (never more than the manifest's size and one byte), flushes it,
// keeps a copy of the executable it replaces with a note of its version and
// hash, and swaps the new file in by one rename: at every moment the target
// path holds either the complete old or the complete new executable. A
// target that already is the manifest's build is left alone.
//
// The backup lives beside the target, in a folder of the target's own
// folder: only those who may replace the target may write there, so a
// rollback, which an administrator runs, never installs a file that an
// ordinary process of the user could have put in its way. Rollback still
// installs only the bytes whose hash the note recorded when the copy was
// taken.
//
// A target that is a link is followed: the file it leads to is the one
// replaced, and its folder holds the backup.
//
// THREAD-SAFETY: an Applier is used by one thread (each apply-update or
// rollback-update run is its own short process).
#pragma once

#include <chrono>
#include <cstdint>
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

// The largest executable a manifest without a size may bring.
inline constexpr uint64_t kMaxSizelessBinary = uint64_t{1} << 30;

struct RollbackNote {
  std::string PreviousVersion;  // the version kept in previous-binary
  std::string PreviousSHA256;   // its hash, taken while it was copied
  std::string ReplacedVersion;  // the version that took its place
  std::string ReplacedSHA256;   // that version's hash, from its manifest
  bool Found = false;
};

enum class ApplyResult {
  Replaced,          // the new build is in place; the previous one is kept
  AlreadyInstalled,  // the target already held the manifest's build; nothing changed
};

struct Applier {
  std::filesystem::path Target;  // the executable to replace
  // The version of the build at Target: the running build's, unless the
  // backup's note knows the target's bytes as another version.
  std::string CurrentVersion;
  std::optional<update::Verifier> Verifier;  // none refuses every manifest
  std::string Platform;                      // empty: kBuildPlatform
  std::shared_ptr<command::ReplayReserver> Replay;                // nonce store for downgrades; may be none
  std::function<std::chrono::system_clock::time_point()> Now;  // none: the system clock
  // Called with a step's name at each boundary between steps that change the
  // disk; tests stop the process there to check what a crash would leave.
  std::function<void(std::string_view step)> OnStep;

  Result<ApplyResult> Apply(const std::filesystem::path& newFile, const Manifest& m) const;
  // Puts the backup in place of the target once its hash matches the note;
  // the note it was checked against.
  Result<RollbackNote> Rollback() const;
  // The note of the last apply; a missing or undecodable note is not found.
  RollbackNote RollbackInfo() const;

 private:
  std::chrono::system_clock::time_point now() const;
  void step(std::string_view name) const;
  Status checkManifest(const Manifest& m) const;
  Status checkDowngrade(const Manifest& m) const;
  Status reserveNonce(const Manifest& m) const;
  Status swapIn(const std::filesystem::path& target, const std::filesystem::path& newFile, const Manifest& m) const;
  Status saveBackup(const std::filesystem::path& target, const Manifest& m) const;
};

// Streams the source into a new file beside the destination (written with
// `mode`, flushed) and renames it over the destination; the SHA-256 of what
// was copied, as 64 lower-case hex characters. Errors unchanged.
Result<std::string> copyFile(const std::filesystem::path& from, const std::filesystem::path& to, int mode);

// The folder of the backup of `target`: beside it, named after it.
std::filesystem::path updateBackupDir(const std::filesystem::path& target);
// The per-user folder's "update-replay.jsonl"; empty when that folder is unknown.
std::filesystem::path updateReplayPath();

}  // namespace brelt::update
