#include "command/replay_guard.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/unix_time.h"
#include "command/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::command {
namespace {

constexpr size_t kMaxLine = 4 * 1024 * 1024;

struct Record {
  std::string n;
  int64_t e = 0;
};

std::optional<Record> decodeRecord(std::string_view line) {
  auto v = json::Parse(line);
  if (!v.has_value()) return std::nullopt;
  Record r;
  json::ObjectDecoder d(*v, json::Mode::Lenient);
  d.str("n", r.n).i64("e", r.e);
  if (!d.finish().has_value()) return std::nullopt;
  return r;
}

}  // namespace

Result<std::shared_ptr<ReplayGuard>> NewReplayGuard(const std::filesystem::path& path) {
  std::shared_ptr<ReplayGuard> g(new ReplayGuard(path));
  if (path.empty()) return g;
  if (path.has_parent_path()) BRELT_TRY(platform::MakeDirs(path.parent_path(), 0700));
  BRELT_ASSIGN_OR_RETURN(platform::FileLock lock, g->lockFile());
  BRELT_TRY(g->load(UnixSeconds(std::chrono::system_clock::now())));
  return g;
}

// The file itself is replaced by rename at every reservation, so the lock
// lives on a sibling that stays.
Result<platform::FileLock> ReplayGuard::lockFile() const {
  std::filesystem::path lockPath = path_;
  lockPath += ".lock";
  return platform::FileLock::Acquire(lockPath, 0600);
}

// Merges the file's unexpired records into the memory: what another process
// of the user let through is remembered here too.
Status ReplayGuard::load(int64_t now) {
  std::error_code ec;
  if (std::filesystem::status(path_, ec).type() == std::filesystem::file_type::not_found) return Ok();
  BRELT_ASSIGN_OR_RETURN(std::string text, platform::ReadFile(path_));
  for (std::string_view line : strings::Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      return Failf("команда: файл {}: строка длиннее 4 МиБ", platform::PathToUtf8(path_));
    }
    line = strings::TrimUnicodeSpace(line);
    if (line.empty()) continue;
    auto rec = decodeRecord(line);
    if (rec && rec->e >= now) seen_[rec->n] = std::max(seen_[rec->n], rec->e);
  }
  return Ok();
}

std::string ReplayGuard::encode() const {
  std::string out;
  for (const auto& [nonce, expiry] : seen_) {
    json::Writer w;
    w.beginObject().member("n", nonce).member("e", expiry).endObject();
    out += w.str();
    out += '\n';
  }
  return out;
}

// Other processes of the user (a second `brelt serve`) keep guards over the
// same file: under the file lock the file is read and merged first, so the
// check sees every nonce any of them let through, and the rewrite drops none
// of theirs.
Status ReplayGuard::Reserve(std::string_view nonce, int64_t expiry, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  int64_t nowS = UnixSeconds(now);
  std::optional<platform::FileLock> fileLock;
  if (!path_.empty()) {
    BRELT_ASSIGN_OR_RETURN(fileLock, lockFile());
    BRELT_TRY(load(nowS));
  }
  std::erase_if(seen_, [nowS](const auto& rec) { return rec.second < nowS; });
  std::string key(nonce);
  if (seen_.contains(key)) return Fail(ErrReplay);
  seen_[key] = expiry;
  if (path_.empty()) return Ok();
  if (auto st = platform::WriteFileAtomic(path_, encode(), 0600); !st.has_value()) {
    seen_.erase(key);
    return st;
  }
  return Ok();
}

}  // namespace brelt::command
