#include "heal/removal.h"

#include <charconv>
#include <string>

#include "oslayer/windows_os.h"
#include "platform/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace brelt::heal {

namespace {

constexpr std::string_view kMarkName = "lock-removed";

// The boot instant is taken as now minus the time since boot, so two
// readings differ by the clock's adjustments since; a real restart lies
// further apart than this.
constexpr std::chrono::seconds kBootSlack{5};

std::chrono::milliseconds sinceBoot() {
#ifdef _WIN32
  return std::chrono::milliseconds(GetTickCount64());  // counts sleep too
#else
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);  // counts suspend too
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(ts.tv_sec) +
                                                               std::chrono::nanoseconds(ts.tv_nsec));
#endif
}

// Seconds of the year 5000: later marks are not ours, and their nanoseconds
// would not fit the clock.
constexpr long long kLatestMark = 95617584000;

}  // namespace

std::chrono::system_clock::time_point BootedAt() {
  return std::chrono::system_clock::now() - sinceBoot();
}

RemovalMark::RemovalMark(std::filesystem::path path, std::function<Clock::time_point()> bootedAt)
    : path_(std::move(path)), bootedAt_(std::move(bootedAt)) {}

RemovalMark RemovalMark::Default() {
  return RemovalMark(oslayer::winProtectPath().parent_path() / kMarkName);
}

// The mark holds the removal's instant as whole seconds since 1970 UTC.
::brelt::Status RemovalMark::Set(Clock::time_point removedAt) const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(removedAt.time_since_epoch()).count();
  return platform::WriteFileAtomic(path_, std::to_string(secs) + "\n", 0644);
}

::brelt::Status RemovalMark::Clear() const { return platform::RemoveFile(path_); }

// A mark that cannot be read or parsed is no mark: the lock comes back.
bool RemovalMark::Held() const {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return false;
  auto text = platform::ReadFile(path_);
  if (!text.has_value()) return false;
  long long secs = 0;
  const char* end = text->data() + text->size();
  auto [ptr, err] = std::from_chars(text->data(), end, secs);
  if (err != std::errc() || ptr == text->data()) return false;
  if (ptr != end && std::string_view(ptr, end) != "\n") return false;
  if (secs < 0 || secs > kLatestMark) return false;
  return Clock::time_point(std::chrono::seconds(secs)) >= bootedAt_() - kBootSlack;
}

void ForgetRemoval(const RemovalMark& mark, const log::Logger& log) {
  ::brelt::Status cleared = mark.Clear();
  if (!cleared.has_value()) {
    log.warn("сторож: отметку о снятии замка убрать не удалось", {log::Attr("err", cleared.error().message())});
  }
}

}  // namespace brelt::heal
