#include "logs/spool.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "events-";
constexpr std::string_view kSuffix = ".jsonl";
constexpr size_t kDateLength = 10;  // YYYY-MM-DD

// The whole name matches ^events-(\d{4}-\d{2}-\d{2})\.jsonl$; the date part is
// returned, or empty.
std::string_view journalDate(std::string_view name) {
  if (name.size() != kPrefix.size() + kDateLength + kSuffix.size()) return {};
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return {};
  std::string_view date = name.substr(kPrefix.size(), kDateLength);
  for (size_t i = 0; i < date.size(); ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return {};
  }
  return date;
}

int digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

Error pathError(std::string_view op, const fs::path& p, int err) {
  return Error(fmt::format("{} {}: {}", op, platform::PathToUtf8(p), std::generic_category().message(err)));
}

// Read as well as write: the last byte tells whether an earlier append was
// cut short (see endsTorn).
int openForAppend(const fs::path& p) {
#ifdef _WIN32
  return _wopen(p.c_str(), _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  return ::open(p.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
#endif
}

// Whether the file ends in something other than a line feed: the head of a
// line whose append was cut short (a process killed in the middle of its
// write). A file that cannot be read back counts as whole.
bool endsTorn(int fd) {
  char last = '\n';
#ifdef _WIN32
  __int64 size = _lseeki64(fd, 0, SEEK_END);
  if (size <= 0 || _lseeki64(fd, size - 1, SEEK_SET) < 0 || _read(fd, &last, 1) != 1) return false;
#else
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0 || ::pread(fd, &last, 1, st.st_size - 1) != 1) return false;
#endif
  return last != '\n';
}

// An existing file keeps whatever mode it had unless it is set again.
bool setOwnerOnly(int fd) {
#ifdef _WIN32
  (void)fd;  // privacy on Windows comes from the per-user folder's ACL
  return true;
#else
  return ::fchmod(fd, 0600) == 0;
#endif
}

// One write call; only a partial write (never seen for regular files in
// practice) makes a second call for the rest.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    int n = _write(fd, data.data(), static_cast<unsigned>(data.size()));
#else
    ssize_t n = ::write(fd, data.data(), data.size());
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int closeFd(int fd) {
#ifdef _WIN32
  return _close(fd);
#else
  return ::close(fd);
#endif
}

::brelt::Status appendLine(const fs::path& p, std::string_view line) {
  int fd = openForAppend(p);
  if (fd < 0) return FailWrap("logs: файл спула", pathError("открыть", p, errno));
  if (!setOwnerOnly(fd)) {
    int err = errno;
    closeFd(fd);
    return FailWrap("logs: права файла спула", pathError("сменить права", p, err));
  }
  // The torn fragment gets its own line ending, in the same write, so that
  // this event's line stays whole and valid instead of being glued to it.
  std::string ended;
  if (endsTorn(fd)) {
    ended = "\n";
    ended += line;
    line = ended;
  }
  if (!writeAll(fd, line)) {
    int err = errno;
    closeFd(fd);
    return FailWrap("logs: запись события", pathError("записать", p, err));
  }
  if (closeFd(fd) != 0) return Fail(pathError("закрыть", p, errno));
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Spool>> NewSpool(const fs::path& dir, std::shared_ptr<const Redactor> red) {
  if (dir.empty()) return Fail("logs: каталог спула не задан");
  if (!red) return Fail("logs: редактор секретов обязателен (без него спул мог бы унести секрет)");
  auto made = platform::MakeDirs(dir, 0700);
  if (!made.has_value()) return FailWrap("logs: каталог спула", made.error());
  return std::shared_ptr<Spool>(new Spool(dir, std::move(red)));
}

::brelt::Status Spool::Append(Event ev) {
  if (ev.Time.IsZero()) ev.Time = Instant::Now();
  Event clean = red_->Redact(ev);
  auto line = EncodeLine(clean);
  if (!line.has_value()) return FailWrap("logs: сериализация события", line.error());
  fs::path file = fileFor(clean.Time);
  std::lock_guard lock(mu_);
  return appendLine(file, *line);
}

Result<std::vector<fs::path>> Spool::Files() const {
  auto listErr = [&](const std::error_code& ec) {
    return FailWrap("logs: чтение каталога спула",
                    Error(fmt::format("прочитать каталог {}: {}", platform::PathToUtf8(dir_), ec.message())));
  };
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return listErr(ec);
  std::vector<std::pair<std::string, fs::path>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return listErr(ec);
    std::error_code typeErr;
    if (it->symlink_status(typeErr).type() == fs::file_type::directory) continue;
    if (journalDate(platform::PathToUtf8(it->path().filename())).empty()) continue;
    found.emplace_back(platform::PathToUtf8(it->path()), it->path());
  }
  if (ec) return listErr(ec);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

Outcome Spool::Rotate(const Instant& now, std::chrono::nanoseconds keep) {
  Instant cutoff = now.UTC().Add(-keep).TruncateDayUTC();
  auto files = Files();
  if (!files.has_value()) return {0, files.error()};
  Outcome out;
  std::lock_guard lock(mu_);
  for (const fs::path& p : *files) {
    std::optional<Instant> date = fileDate(p);
    if (!date || !date->Before(cutoff)) continue;
    std::error_code ec;
    // A file already gone (removed by hand meanwhile) is no failure.
    bool removed = fs::remove(p, ec);
    if (ec) {
      out.err = Error::wrap(fmt::format("logs: удаление устаревшего {}", platform::PathToUtf8(p.filename())),
                            Error(fmt::format("удалить {}: {}", platform::PathToUtf8(p), ec.message())));
      return out;
    }
    if (removed) ++out.count;
  }
  return out;
}

Result<Instant> Spool::LastWrite() const {
  BRELT_ASSIGN_OR_RETURN(std::vector<fs::path> files, Files());
  std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> latest;
  for (const fs::path& p : files) {
    std::error_code ec;
    fs::file_time_type t = fs::last_write_time(p, ec);
    if (ec) continue;
    auto sys = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::file_clock::to_sys(t));
    if (!latest || sys > *latest) latest = sys;
  }
  if (!latest) return Instant();
  return Instant::FromSys(*latest).Local();
}

fs::path Spool::fileFor(const Instant& t) const {
  std::chrono::year_month_day d = t.Date();
  return dir_ / fmt::format("events-{:04d}-{:02d}-{:02d}.jsonl", static_cast<int>(d.year()),
                            static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

std::optional<Instant> Spool::fileDate(const fs::path& p) {
  std::string name = platform::PathToUtf8(p.filename());
  std::string_view date = journalDate(name);
  if (date.empty()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{digits(date.substr(0, 4))},
                                  std::chrono::month{static_cast<unsigned>(digits(date.substr(5, 2)))},
                                  std::chrono::day{static_cast<unsigned>(digits(date.substr(8, 2)))}};
  if (!ymd.ok()) return std::nullopt;
  return Instant::FromCivil(ymd, std::chrono::nanoseconds(0));
}

}  // namespace brelt::logs
