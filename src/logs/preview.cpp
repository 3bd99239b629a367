/*
 * Answers a preview request with the newest journal lines and the shipping state, or with an
 * error. handleJournalPreview checks the limit, then takes the lines from RecentLines and the
 * state from the recorder. RecentLines walks the file list from its back, and takeNewest cuts each
 * file from its end. The files share one output vector, whose size against the limit stops both
 * loops. The write methods turn the result into JSON.
 */
#include "logs/preview.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "logs/ship.h"
#include "platform/paths.h"

namespace brelt::logs {

namespace {

constexpr std::string_view kUnreadable = "журнал для просмотра недоступен";

// The lines of one file's bytes, last first; a final fragment without its
// line feed is a line too (shipping sends it as it is).
void takeNewest(std::string_view bytes, const std::string& name, int limit, std::vector<PreviewLine>& out) {
  size_t end = bytes.size();
  if (end > 0 && bytes[end - 1] == '\n') --end;
  while (end > 0 && static_cast<int>(out.size()) < limit) {
    // The search starts before end, so the line feed just handled is not found again. "a\nb\n"
    // gives "b" with nl = 1, then end = 1 and "a". An empty line has start equal to end and is
    // skipped.
    size_t nl = bytes.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    if (end > start) out.push_back({name, std::string(bytes.substr(start, end - start))});
    if (nl == std::string_view::npos) break;
    end = nl;
  }
}

}  // namespace

Result<int> ParsePreviewLimit(const std::optional<std::string>& raw) {
  if (!raw) return kPreviewDefault;
  const std::string& s = *raw;
  // At most three digits reach std::stoi, so it cannot throw; anything else becomes 0 and fails
  // the range test. "007" passes as 7.
  bool digits = !s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos;
  int n = digits ? std::stoi(s) : 0;
  if (n < 1 || n > kPreviewMax) {
    return Failf("limit: нужно целое число от 1 до {}, пришло {}", kPreviewMax, strings::Quote(s));
  }
  return n;
}

Result<std::vector<PreviewLine>> RecentLines(const Spool& spool, int limit) {
  BRELT_ASSIGN_OR_RETURN(std::vector<std::filesystem::path> files, spool.Files());
  std::vector<PreviewLine> out;
  for (auto it = files.rbegin(); it != files.rend() && static_cast<int>(out.size()) < limit; ++it) {
    auto bytes = OutgoingBytes(*it);
    // A file rotated away meanwhile is no longer the journal's.
    if (!bytes.has_value()) continue;
    takeNewest(*bytes, platform::PathToUtf8(it->filename()), limit, out);
  }
  return out;
}

void Preview::write(json::Writer& w) const {
  w.beginObject().key("lines").beginArray();
  for (const auto& l : Lines) w.beginObject().member("file", l.File).member("text", l.Text).endObject();
  w.endArray();
  w.key("shipping").beginObject();
  w.member("configured", Shipping.ShipConfig);
  w.member("server", Server);
  // String cannot fail as Format can; a zero instant shows as 0001-01-01T00:00:00Z.
  w.member("last_shipped", Shipping.LastShipped.String());
  w.member("pending_files", Shipping.Pending);
  w.member("stale", Shipping.Stale);
  w.endObject();
  w.member("never_shipped", kNeverShipped).endObject();
}

void PreviewReply::write(json::Writer& w) const {
  if (Body.has_value()) {
    Body->write(w);
    return;
  }
  w.beginObject().member("error", Error).endObject();
}

PreviewReply handleJournalPreview(const Recorder& rec, const std::optional<std::string>& limit, const Instant& now,
                                  const log::Logger& log) {
  auto n = ParsePreviewLimit(limit);
  // A bad limit is refused before the journal is touched, and without a log record.
  if (!n.has_value()) return {.Status = 400, .Body = std::nullopt, .Error = n.error().message()};
  Preview p;
  auto unreadable = [&](const Error& err) {
    log.warn(kUnreadable, {{"err", err.message()}});
    return PreviewReply{.Status = 502, .Body = std::nullopt, .Error = std::string(kUnreadable)};
  };
  if (auto spool = rec.spool()) {
    auto lines = RecentLines(*spool, *n);
    if (!lines.has_value()) return unreadable(lines.error());
    p.Lines = std::move(*lines);
  }
  // An absent recorder gives a default state here, not an error, so the reply is still 200 with no
  // lines.
  auto st = rec.Status(now);
  if (!st.has_value()) return unreadable(st.error());
  p.Shipping = *st;
  if (auto ship = rec.shipper()) p.Server = ship->Destination();
  return {.Status = 200, .Body = std::move(p), .Error = {}};
}

}  // namespace brelt::logs
