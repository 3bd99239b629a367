#include "logs/ship.h"

#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "platform/files.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brelt::logs {

namespace fs = std::filesystem;

namespace {

// The folder inside the journal folder where a pass keeps the copies it
// sends; it is no journal file, so it is never listed, rotated or shipped.
constexpr std::string_view kStagingName = ".outgoing";

struct shipState {
  std::map<std::string, int64_t> Sent;  // base name → size when last sent
  Instant LastShipped;                  // UTC; zero before the first send

  void write(json::Writer& w) const {
    w.beginObject();
    w.key("sent").beginObject();
    for (const auto& [name, size] : Sent) w.member(name, size);
    w.endObject();
    w.member("last_shipped", LastShipped.String());
    w.endObject();
  }
};

Result<shipState> decodeState(std::string_view text) {
  BRELT_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(text));
  shipState st;
  std::string shipped;
  json::ObjectDecoder d(v, json::Mode::Lenient);
  d.custom("sent", [&st](const boost::json::value& sent) -> ::brelt::Status {
     const boost::json::object* obj = sent.if_object();
     if (obj == nullptr) return Fail("ждали объект имён и размеров");
     for (const auto& [name, size] : *obj) {
       if (!size.is_int64() || size.get_int64() < 0) {
         return Failf("размер {} не целое неотрицательное число", std::string_view(name));
       }
       st.Sent[std::string(name)] = size.get_int64();
     }
     return Ok();
   }).str("last_shipped", shipped);
  BRELT_TRY(d.finish());
  if (!shipped.empty()) {
    auto t = Instant::Parse(shipped);
    if (!t.has_value()) return FailWrap("поле \"last_shipped\"", t.error());
    st.LastShipped = t->UTC();
  }
  return st;
}

// A journal file read once for sending: its copy and the bytes it holds.
struct snapshot {
  std::string name;
  fs::path copy;
  int64_t size = 0;
};

class spoolShipper final : public Shipper {
 public:
  spoolShipper(std::shared_ptr<Spool> spool, std::shared_ptr<Transport> tr)
      : spool_(std::move(spool)), tr_(std::move(tr)) {}

  Outcome ShipPending(const Context& ctx) override;
  ::brelt::Status forgetMissing() override;
  Instant LastShipped() override;
  Result<int64_t> PendingCount() override;

  ::brelt::Status loadState();

 private:
  fs::path statePath() const { return spool_->Dir() / kShipStateName; }
  fs::path lockPath() const {
    fs::path p = spool_->Dir() / kShipStateName;
    p += ".lock";
    return p;
  }
  fs::path stagingDir() const { return spool_->Dir() / kStagingName; }

  Result<platform::FileLock> lockState(const Context& ctx) const;
  Result<std::vector<fs::path>> pending() const;
  Result<std::vector<snapshot>> takeSnapshots(const std::vector<fs::path>& files) const;
  void clearStaging() const;
  ::brelt::Status saveState() const;
  // What another process may have recorded meanwhile; a file that cannot be
  // read now keeps what this process knew.
  void refresh();

  std::shared_ptr<Spool> spool_;
  std::shared_ptr<Transport> tr_;
  std::mutex mu_;
  shipState state_;
};

Result<platform::FileLock> spoolShipper::lockState(const Context& ctx) const {
  auto held = platform::FileLock::Acquire(ctx, lockPath());
  if (!held.has_value()) return FailWrap("logs: блокировка состояния досыла", held.error());
  return held;
}

::brelt::Status spoolShipper::loadState() {
  std::error_code ec;
  if (!fs::exists(statePath(), ec) && !ec) {
    state_ = shipState{};
    return Ok();
  }
  auto text = platform::ReadFile(statePath());
  if (!text.has_value()) return FailWrap("logs: чтение состояния досыла", text.error());
  auto st = decodeState(*text);
  if (!st.has_value()) return FailWrap("logs: состояние досыла повреждено", st.error());
  state_ = std::move(*st);
  return Ok();
}

// Written to "shipped.json.tmp" (0600) and renamed over the state; callers
// hold the state's file lock and have just re-read it.
::brelt::Status spoolShipper::saveState() const {
  std::string text = json::Encode(state_, json::Style::Indented) + "\n";
  fs::path tmp = statePath();
  tmp += ".tmp";
  auto written = [&]() -> ::brelt::Status {
    BRELT_ASSIGN_OR_RETURN(platform::OutFile out, platform::OutFile::Create(tmp, 0600));
    BRELT_TRY(out.Write(text));
    return out.Close();
  }();
  if (!written.has_value()) return FailWrap("logs: запись состояния досыла", written.error());
  std::error_code ec;
  fs::rename(tmp, statePath(), ec);
  if (ec) {
    return FailWrap("logs: фиксация состояния досыла",
                    Error(fmt::format("переименовать {}: {}", platform::PathToUtf8(tmp), ec.message())));
  }
  return Ok();
}

Result<std::vector<fs::path>> spoolShipper::pending() const {
  BRELT_ASSIGN_OR_RETURN(std::vector<fs::path> files, spool_->Files());
  std::vector<fs::path> out;
  for (const fs::path& p : files) {
    std::error_code ec;
    uintmax_t size = fs::file_size(p, ec);
    if (ec) continue;
    auto it = state_.Sent.find(platform::PathToUtf8(p.filename()));
    if (it == state_.Sent.end() || static_cast<uintmax_t>(it->second) != size) out.push_back(p);
  }
  return out;
}

// A file that cannot be read any more (removed meanwhile) is left out; it is
// either gone or pending again next time.
Result<std::vector<snapshot>> spoolShipper::takeSnapshots(const std::vector<fs::path>& files) const {
  clearStaging();
  if (auto made = platform::MakeDirs(stagingDir(), 0700); !made.has_value()) {
    return FailWrap("logs: каталог снимков досыла", made.error());
  }
  std::vector<snapshot> out;
  for (const fs::path& p : files) {
    auto data = platform::ReadFile(p);
    if (!data.has_value()) continue;
    snapshot s{platform::PathToUtf8(p.filename()), fs::absolute(stagingDir() / p.filename()),
               static_cast<int64_t>(data->size())};
    if (auto st = platform::WriteFileAtomic(s.copy, *data, 0600); !st.has_value()) {
      return FailWrap("logs: снимок для досыла", st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

void spoolShipper::clearStaging() const {
  std::error_code ec;
  fs::remove_all(stagingDir(), ec);
}

Outcome spoolShipper::ShipPending(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto held = lockState(ctx);
  if (!held.has_value()) return {0, held.error()};
  if (auto st = loadState(); !st.has_value()) return {0, st.error()};
  auto files = pending();
  if (!files.has_value()) return {0, files.error()};
  if (files->empty()) return {};

  auto snaps = takeSnapshots(*files);
  if (!snaps.has_value()) {
    clearStaging();
    return {0, snaps.error()};
  }
  std::vector<fs::path> copies;
  for (const snapshot& s : *snaps) copies.push_back(s.copy);
  ::brelt::Status sent = copies.empty() ? Ok() : tr_->Send(ctx, copies);
  clearStaging();
  if (!sent.has_value()) {
    return {0, Error::wrap("logs: досыл не удался (сервер недоступен?), копим дальше", sent.error())};
  }
  if (copies.empty()) return {};

  for (const snapshot& s : *snaps) state_.Sent[s.name] = s.size;
  state_.LastShipped = Instant::Now();
  Outcome out{static_cast<int>(snaps->size()), std::nullopt};
  if (auto saved = saveState(); !saved.has_value()) out.err = saved.error();
  return out;
}

::brelt::Status spoolShipper::forgetMissing() {
  std::lock_guard lock(mu_);
  BRELT_ASSIGN_OR_RETURN(platform::FileLock held, lockState(Context::Background()));
  BRELT_TRY(loadState());
  BRELT_ASSIGN_OR_RETURN(std::vector<fs::path> files, spool_->Files());
  std::map<std::string, int64_t> kept;
  for (const fs::path& p : files) {
    auto it = state_.Sent.find(platform::PathToUtf8(p.filename()));
    if (it != state_.Sent.end()) kept.insert(*it);
  }
  if (kept.size() == state_.Sent.size()) return Ok();
  state_.Sent = std::move(kept);
  return saveState();
}

void spoolShipper::refresh() {
  shipState mine = state_;
  if (!loadState().has_value()) state_ = std::move(mine);
}

Instant spoolShipper::LastShipped() {
  std::lock_guard lock(mu_);
  refresh();
  return state_.LastShipped;
}

Result<int64_t> spoolShipper::PendingCount() {
  std::lock_guard lock(mu_);
  refresh();
  BRELT_ASSIGN_OR_RETURN(std::vector<fs::path> files, pending());
  return static_cast<int64_t>(files.size());
}

}  // namespace

Result<std::shared_ptr<Shipper>> NewShipper(std::shared_ptr<Spool> spool, std::shared_ptr<Transport> tr) {
  if (!spool || !tr) return Fail("logs: Shipper требует и спул, и транспорт");
  auto ship = std::make_shared<spoolShipper>(std::move(spool), std::move(tr));
  BRELT_TRY(ship->loadState());
  return std::shared_ptr<Shipper>(std::move(ship));
}

}  // namespace brelt::logs
