/*
 * Replaces registered secrets and the values of sensitive fields in a copy of an event. Redact
 * sends the message and the other field values through scrubString, which runs replaceAll once per
 * secret; values under a key that isSensitiveKey matches are replaced whole, without a search.
 * Registration and scrubbing share secrets_ under mu_.
 */
#include "logs/redactor.h"

#include <algorithm>
#include <array>
#include <mutex>


namespace brelt::logs {

namespace {

// Counted in bytes, not characters: two Cyrillic letters in UTF-8 already make 4.
constexpr size_t kMinSecretLength = 4;

constexpr std::array<std::string_view, 14> kSensitiveWords = {
    "password", "passwd",     "pwd",        "secret",  "token",  "private", "privkey",
    "private_key", "apikey", "api_key", "credential", "passphrase", "ssh_key", "sshkey",
};

// Lower case as far as the sensitive words can tell: ASCII letters, plus the
// two characters outside ASCII whose lower case is an ASCII letter (KELVIN
// SIGN → k, LATIN CAPITAL LETTER I WITH DOT ABOVE → i).
std::string lowerForMatch(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    // KELVIN SIGN takes three bytes in UTF-8; i += 2 and the loop's own step pass over them.
    if (key.substr(i, 3) == "\u212A") {
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\u0130") {
      out.push_back('i');
      i += 1;
    } else {
      char c = key[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view needle) {
  std::string out;
  size_t from = 0;
  // from moves past each match, so inserted marks are not searched in this pass. An empty needle
  // would leave from in place and the loop would never end; the length test in RegisterSecret
  // keeps such a needle out.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
    out.append(text, from, at - from);
    out.append(kRedacted);
    from = at + needle.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

void Redactor::RegisterSecret(std::string_view text) {
  if (text.size() < kMinSecretLength) return;
  std::unique_lock lock(mu_);
  // Search and insertion share one exclusive lock, so two threads cannot add the same text twice.
  if (std::find(secrets_.begin(), secrets_.end(), text) != secrets_.end()) return;
  secrets_.emplace_back(text);
}

std::string Redactor::scrubString(std::string_view text) const {
  std::string out(text);
  std::shared_lock lock(mu_);
  // The shared lock spans the loop, because a registration may move the strings while they are
  // read.
  for (const std::string& secret : secrets_) replaceAll(out, secret);
  return out;
}

Event Redactor::Redact(const Event& ev) const {
  Event out;
  out.Time = ev.Time;
  out.Kind = ev.Kind;
  out.Msg = scrubString(ev.Msg);
  for (const auto& [key, value] : ev.Fields) {
    out.Fields.emplace(key, isSensitiveKey(key) ? std::string(kRedacted) : scrubString(value));
  }
  return out;
}

bool Redactor::isSensitiveKey(std::string_view key) {
  std::string lower = lowerForMatch(key);
  return std::any_of(kSensitiveWords.begin(), kSensitiveWords.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

}  // namespace brelt::logs
