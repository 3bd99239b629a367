#include "knownhosts/knownhosts.h"
#include "knownhosts/knownhosts_internal.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "sshtools/endpoint.h"
#include "sshtools/sshtools.h"

namespace brelt::knownhosts {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLine = 65536;

// Calls `fn` with each line as read: LF ends a line, a CR before it is
// dropped, the last line needs no terminator. A line longer than kMaxLine
// ends the reading, as a bounded line reader would.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxLine) return;
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

bool skippable(std::string_view line) {
  std::string_view t = strings::TrimSpace(line);
  return t.empty() || t.front() == '#';
}

std::string hostPattern(std::string_view host, int port) {
  if (port == 0 || port == 22) return std::string(host);
  return fmt::format("[{}]:{}", host, port);
}

// Steps shared by both writers: the folder (0700), the temporary file (0600)
// and the rename. The rename's error is always returned as it is.
struct WriteErrors {
  std::string_view dirPrefix;
  std::string_view writePrefix;
};

Status withPrefix(Status st, std::string_view prefix) {
  if (st.has_value() || prefix.empty()) return st;
  return FailWrap(prefix, st.error());
}

// The pin is written by the program's one private-file writer: ".tmp" with
// 0600 whatever the umask, then the rename.
Status writeTmpAndRename(const fs::path& pin, std::string_view content, const WriteErrors& errs) {
  fs::path dir = pin.parent_path();
  if (!dir.empty()) BRELT_TRY(withPrefix(platform::MakeDirs(dir, 0700), errs.dirPrefix));
  return withPrefix(platform::WriteFileAtomic(pin, content, 0600), errs.writePrefix);
}

// The line without `pattern` among the host names of its first field; the
// line unchanged when it does not name it, nullopt when that was its only
// name. Marker lines (@revoked, @cert-authority) and hashed names are never
// touched: they cannot be matched to a host here.
std::optional<std::string> withoutHost(std::string_view line, std::string_view pattern) {
  std::string_view rest = strings::TrimSpace(line);
  if (rest.empty() || rest.front() == '@' || strings::Fields(rest).size() < 3) return std::string(line);
  size_t end = rest.find_first_of(" \t");
  std::vector<std::string> kept;
  bool named = false;
  for (std::string_view part : strings::Split(rest.substr(0, end), ',')) {
    if (part == pattern) {
      named = true;
    } else {
      kept.emplace_back(part);
    }
  }
  if (!named) return std::string(line);
  if (kept.empty()) return std::nullopt;
  return strings::Join(kept, ",") + std::string(rest.substr(end));
}

}  // namespace

std::string filterKeyLines(std::string_view text) {
  std::string out;
  forEachLine(text, [&](std::string_view line) {
    if (skippable(line)) return;
    out.append(line);
    out.push_back('\n');
  });
  return out;
}

std::string firstLine(std::string_view stderrText, std::string_view runError) {
  std::string_view src = strings::TrimSpace(stderrText).empty() ? runError : stderrText;
  src = strings::TrimSpace(src);
  size_t nl = src.find('\n');
  return std::string(strings::TrimSpace(src.substr(0, nl)));
}

bool Pinned(const fs::path& pin) { return sshtools::PinExists(pin); }

std::vector<std::string> StrictOpts(const fs::path& pin) { return sshtools::HostKeyOpts(pin); }

Result<std::string> ScanKeyscan(const Context& ctx, std::string_view host, int port) {
  sshtools::Endpoint server{.Host = std::string(host), .Port = port};
  if (auto st = server.ValidateAddress(); !st.has_value()) {
    return Fail(Error::withCause(fmt::format("ssh-keyscan {}: {}", host, st.error().message()), st.error()));
  }
  // The scanner's own time-out is per connection; the run as a whole is
  // bounded too.
  auto run = server.Call(ctx, server.Keyscan());
  if (!run.has_value()) {
    return Fail(Error::withCause(fmt::format("ssh-keyscan {}: {}", host, firstLine("", run.error().message())),
                                 run.error()));
  }
  if (run->exitCode != 0) {
    return Failf("ssh-keyscan {}: {}", host, firstLine(run->err, sshtools::ExitText(run->exitCode)));
  }
  return filterKeyLines(run->out);
}

Status ScanAndPin(const Context& ctx, const fs::path& pin, std::string_view host, int port, const ScanFunc& scan) {
  BRELT_ASSIGN_OR_RETURN(std::string scanned, scan(ctx, host, port));
  std::string lines = filterKeyLines(scanned);
  if (lines.empty()) {
    return Failf("knownhosts: сканер не вернул host-ключ для {}:{} (пин не записан)", host, port);
  }
  if (!HasHostKey(lines, host, port)) {
    return Failf("knownhosts: в выводе сканера нет записи для {}:{}", host, port);
  }
  return writeTmpAndRename(pin, lines, {"knownhosts: каталог пина", "knownhosts: запись пина"});
}

Status WritePin(const fs::path& pin, std::string_view lines) {
  std::string filtered = filterKeyLines(lines);
  if (filtered.empty()) return Fail("knownhosts: пустые строки пина");
  return writeTmpAndRename(pin, filtered, {"", ""});
}

Status ReplaceHostKeys(const fs::path& pin, std::string_view lines, std::string_view host, int port) {
  const std::string pattern = hostPattern(host, port);
  std::string added;
  forEachLine(filterKeyLines(lines), [&](std::string_view line) {
    if (HasHostKey(line, host, port)) added.append(line).push_back('\n');
  });
  if (added.empty()) return Failf("knownhosts: в новых строках нет ключа для {}:{} (пин не менялся)", host, port);

  if (fs::path dir = pin.parent_path(); !dir.empty()) {
    BRELT_TRY_WRAP(platform::MakeDirs(dir, 0700), "knownhosts: каталог пина");
  }
  fs::path lockPath = pin;
  lockPath += ".lock";
  BRELT_ASSIGN_OR_RETURN_WRAP(platform::FileLock lock, platform::FileLock::Acquire(lockPath),
                              "knownhosts: блокировка пина");
  std::string earlier;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(pin, ec))) {
    BRELT_ASSIGN_OR_RETURN_WRAP(earlier, platform::ReadFile(pin), "knownhosts: чтение пина");
  }
  std::string content;
  forEachLine(filterKeyLines(earlier), [&](std::string_view line) {
    if (std::optional<std::string> kept = withoutHost(line, pattern)) content.append(*kept).push_back('\n');
  });
  content += added;
  return writeTmpAndRename(pin, content, {"knownhosts: каталог пина", "knownhosts: запись пина"});
}

bool HasHostKey(std::string_view lines, std::string_view host, int port) {
  std::string pattern = hostPattern(host, port);
  bool found = false;
  forEachLine(lines, [&](std::string_view line) {
    if (found || skippable(line)) return;
    auto fields = strings::Fields(line);
    if (fields.size() < 3) return;
    for (std::string_view part : strings::Split(fields[0], ',')) {
      if (part == pattern) {
        found = true;
        return;
      }
    }
  });
  return found;
}

}  // namespace brelt::knownhosts
