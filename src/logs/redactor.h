// Redactor: the secret scrubber every journal event passes before it is
// written.
//
// Registered secrets (at least 4 bytes, no duplicates) are replaced in the
// message and in field values, in order of registration, by "[вырезано]";
// the whole value of a field whose key looks sensitive (password, token,
// ssh_key, ...) is replaced too. Kind, keys and time are never touched.
// Secrets live in memory only, for the life of the process.
//
// THREAD-SAFETY: all methods may be called from any thread; registration is
// exclusive, scrubbing runs in parallel (reader-writer lock).
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logs/event.h"

namespace brelt::logs {

// What a scrubbed secret or a sensitive value becomes.
inline constexpr std::string_view kRedacted = "[вырезано]";

class Redactor {
 public:
  // Texts shorter than 4 bytes are ignored (they would scrub ordinary words);
  // an equal text already registered is not added again.
  void RegisterSecret(std::string_view text);

  // Every occurrence of each secret, in registration order, left to right and
  // non-overlapping; later secrets are searched in the already scrubbed text.
  std::string scrubString(std::string_view text) const;

  // The event with its message and field values scrubbed.
  Event Redact(const Event& ev) const;

  // The lower-cased key contains one of the sensitive words.
  static bool isSensitiveKey(std::string_view key);

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::string> secrets_;
};

}  // namespace brelt::logs
