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

// A state file that reads but does not decode: set aside. One that cannot
// be read at all is left where it is.
inline const Error ErrStateDamaged{Error::Sentinel, "logs: состояние досыла повреждено"};

constexpr std::string_view kSetAside =
    "журнал: состояние досыла повреждено, файл отложен в сторону, досыл начат заново";
constexpr std::string_view kNotSetAside =
    "журнал: состояние досыла повреждено и не отложено, досыл начат заново";

class spoolShipper final : public Shipper {
 public:
  spoolShipper(std::shared_ptr<Spool> spool, std::shared_ptr<Transport> tr, log::Logger log)
      : spool_(std::move(spool)), tr_(std::move(tr)), log_(std::move(log)) {}

  Outcome ShipPending(const Context& ctx) override;
  ::brelt::Status forgetMissing() override;
  Instant LastShipped() override;
  Result<int64_t> PendingCount() override;
  std::string Destination() const override { return tr_->Destination(); }

  // The state as the service starts; a damaged or unreadable file does not
  // stop the start.
  void loadAtStart();

 private:
  fs::path statePath() const { return spool_->Dir() / kShipStateName; }
  fs::path lockPath() const {
    fs::path p = spool_->Dir() / kShipStateName;
    p += ".lock";
    return p;
  }
  fs::path stagingDir() const { return spool_->Dir() / kStagingName; }

  Result<platform::FileLock> lockState(const Context& ctx) const;
  // The file as it is: missing → empty; unreadable; damaged (ErrStateDamaged).
  Result<shipState> readState() const;
  // The file for a change, under its lock: a damaged one is set aside and
  // the change starts from the empty state.
  Result<shipState> loadForChange();
  void setAside(const Error& why);
  Result<std::vector<fs::path>> pending(const shipState& st) const;
  Result<std::vector<snapshot>> takeSnapshots(const std::vector<fs::path>& files) const;
  void clearStaging() const;
  // Rewrites the file and makes `st` the recorded state.
  ::brelt::Status saveState(const shipState& st);
  void publish(shipState st);
  // The recorded state, with what another process may have saved meanwhile.
  shipState recorded();

  std::shared_ptr<Spool> spool_;
  std::shared_ptr<Transport> tr_;
  log::Logger log_;
  // One pass or rewrite at a time, held through the ssh and scp runs.
  std::mutex passMu_;
  // The last recorded state, which the status reads: held for moments only
  // (never through a transfer), also around the rename that replaces the
  // file, so that no read of this process meets it half-way.
  std::mutex stateMu_;
  shipState state_;
};

Result<platform::FileLock> spoolShipper::lockState(const Context& ctx) const {
  auto held = platform::FileLock::Acquire(ctx, lockPath());
  if (!held.has_value()) return FailWrap("logs: блокировка состояния досыла", held.error());
  return held;
}

Result<shipState> spoolShipper::readState() const {
  std::error_code ec;
  if (!fs::exists(statePath(), ec) && !ec) return shipState{};
  auto text = platform::ReadFile(statePath());
  if (!text.has_value()) return FailWrap("logs: чтение состояния досыла", text.error());
  auto st = decodeState(*text);
  if (!st.has_value()) {
    return std::unexpected(
        Error::withCause(fmt::format("{}: {}", ErrStateDamaged.message(), st.error().message()), ErrStateDamaged));
  }
  return st;
}

Result<shipState> spoolShipper::loadForChange() {
  auto st = readState();
  if (st.has_value() || !st.error().is(ErrStateDamaged)) return st;
  setAside(st.error());
  return shipState{};
}

// The server keeps whole copies of the journal files, so sending them all
// again is safe; the damaged file stays beside the state for whoever wants
// to look at it. Should the rename fail, the next save replaces the file,
// which is what matters for shipping.
void spoolShipper::setAside(const Error& why) {
  std::string stamp = Instant::Now().String();
  std::erase_if(stamp, [](char c) { return c == ':' || c == '-'; });
  fs::path aside = statePath();
  aside += ".damaged-" + stamp;
  std::error_code ec;
  fs::rename(statePath(), aside, ec);
  const std::string_view note = ec ? kNotSetAside : kSetAside;
  const fs::path kept = ec ? statePath() : aside;
  // The journal first: who reads the log line may look for the journal's
  // line at once. A journal that cannot be written is no reason to stop
  // shipping; the log line below still tells the user.
  (void)spool_->Append(New("error", std::string(note))
                           .With("file", platform::PathToUtf8(kept.filename()))
                           .With("reason", why.message()));
  log_.warn(note, {{"file", platform::PathToUtf8(kept)},
                   {"err", ec ? fmt::format("{}; переименовать: {}", why.message(), ec.message()) : why.message()}});
}

// Only read: the file may be another process's to rewrite right now, and
// its lock may be held through a long pass. The journal loop's first
// rotation and pass, at once after the start and under the lock, set a
// damaged file aside.
void spoolShipper::loadAtStart() {
  auto st = readState();
  if (st.has_value()) {
    publish(std::move(*st));
    return;
  }
  if (st.error().is(ErrStateDamaged)) return;
  // Left as it is: every pass tries it again and is deferred while it cannot
  // be read.
  log_.warn("журнал: состояние досыла не прочитано, досыл отложен до его починки",
            {{"file", platform::PathToUtf8(statePath())}, {"err", st.error().message()}});
}

void spoolShipper::publish(shipState st) {
  std::lock_guard lock(stateMu_);
  state_ = std::move(st);
}

shipState spoolShipper::recorded() {
  std::lock_guard lock(stateMu_);
  if (auto st = readState(); st.has_value()) state_ = std::move(*st);
  return state_;
}

// Written by the one private-file writer (0600, through "shipped.json.tmp");
// callers hold the state's file lock and have just re-read it.
::brelt::Status spoolShipper::saveState(const shipState& st) {
  std::string text = json::Encode(st, json::Style::Indented) + "\n";
  std::lock_guard lock(stateMu_);
  if (auto written = platform::WriteFileAtomic(statePath(), text, 0600); !written.has_value()) {
    return FailWrap("logs: запись состояния досыла", written.error());
  }
  state_ = st;
  return Ok();
}

Result<std::vector<fs::path>> spoolShipper::pending(const shipState& st) const {
  BRELT_ASSIGN_OR_RETURN(std::vector<fs::path> files, spool_->Files());
  std::vector<fs::path> out;
  for (const fs::path& p : files) {
    std::error_code ec;
    uintmax_t size = fs::file_size(p, ec);
    if (ec) continue;
    auto it = st.Sent.find(platform::PathToUtf8(p.filename()));
    if (it == st.Sent.end() || static_cast<uintmax_t>(it->second) != size) out.push_back(p);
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
    auto data = OutgoingBytes(p);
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

// The pass runs under `ctx` (the service's run context) and its own
// deadline, so a stalled server cannot hold the journal loop for ever. A pass
// that ends without a successful send changes nothing: the same files are
// pending next time, and a stop is no failure (the loop says nothing then).
Outcome spoolShipper::ShipPending(const Context& ctx) {
  const Context pass = ctx.withTimeout(kShipPassDeadline);
  std::lock_guard lock(passMu_);
  auto held = lockState(pass);
  if (!held.has_value()) return {0, held.error()};
  auto st = loadForChange();
  if (!st.has_value()) return {0, st.error()};
  publish(*st);
  auto files = pending(*st);
  if (!files.has_value()) return {0, files.error()};
  if (files->empty()) return {};

  auto snaps = takeSnapshots(*files);
  if (!snaps.has_value()) {
    clearStaging();
    return {0, snaps.error()};
  }
  std::vector<fs::path> copies;
  for (const snapshot& s : *snaps) copies.push_back(s.copy);
  ::brelt::Status sent = copies.empty() ? Ok() : tr_->Send(pass, copies);
  clearStaging();
  if (!sent.has_value()) {
    return {0, Error::wrap("logs: досыл не удался (сервер недоступен?), копим дальше", sent.error())};
  }
  if (copies.empty()) return {};

  for (const snapshot& s : *snaps) st->Sent[s.name] = s.size;
  st->LastShipped = Instant::Now();
  Outcome out{static_cast<int>(snaps->size()), std::nullopt};
  if (auto saved = saveState(*st); !saved.has_value()) out.err = saved.error();
  return out;
}

::brelt::Status spoolShipper::forgetMissing() {
  std::lock_guard lock(passMu_);
  BRELT_ASSIGN_OR_RETURN(platform::FileLock held, lockState(Context::Background()));
  BRELT_ASSIGN_OR_RETURN(shipState st, loadForChange());
  publish(st);
  BRELT_ASSIGN_OR_RETURN(std::vector<fs::path> files, spool_->Files());
  std::map<std::string, int64_t> kept;
  for (const fs::path& p : files) {
    auto it = st.Sent.find(platform::PathToUtf8(p.filename()));
    if (it != st.Sent.end()) kept.insert(*it);
  }
  if (kept.size() == st.Sent.size()) return Ok();
  st.Sent = std::move(kept);
  return saveState(st);
}

Instant spoolShipper::LastShipped() { return recorded().LastShipped; }

Result<int64_t> spoolShipper::PendingCount() {
  BRELT_ASSIGN_OR_RETURN(std::vector<fs::path> files, pending(recorded()));
  return static_cast<int64_t>(files.size());
}

}  // namespace

Result<std::string> OutgoingBytes(const fs::path& journalFile) { return platform::ReadFile(journalFile); }

Result<std::shared_ptr<Shipper>> NewShipper(std::shared_ptr<Spool> spool, std::shared_ptr<Transport> tr,
                                            log::Logger log) {
  if (!spool || !tr) return Fail("logs: Shipper требует и спул, и транспорт");
  auto ship = std::make_shared<spoolShipper>(std::move(spool), std::move(tr), std::move(log));
  ship->loadAtStart();
  return std::shared_ptr<Shipper>(std::move(ship));
}

}  // namespace brelt::logs
