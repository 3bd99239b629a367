/*
 * Probes the network for a login page, opens a time-limited gap through the lock for it, and puts
 * the full lock back on request, after login or at the deadline. The current gap lives in state_
 * under mu_, while calls to os_ run with the mutex released, so the state can change during them.
 * Each gap gets a new generation number, by which closeWhenDue notices that its gap was replaced
 * meanwhile. Deadlines are kept only while expiryLoop runs; openings and closings wake it. A state
 * file written before a gap is applied lets the constructor find a gap left by an earlier run.
 */
#include "captive/gap_part.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"

namespace brelt::captive {
namespace {

constexpr std::string_view kKind = "network";

// The portal host comes from the network's own redirect; a hostile portal
// may send any length, and the host goes into replies and the journal.
constexpr size_t kMaxPortalHost = 256;

// How long expiryLoop waits while no gap is open; a change wakes it sooner.
constexpr std::chrono::hours kIdleWait{1};

constexpr std::string_view kEvOpened = "открыта узкая щель Wi-Fi отеля";
constexpr std::string_view kEvNotNarrow = "captive: щель НЕ сужена точно — держим полный замок";
// For a refusal while a gap is already open, when the text above would wrongly claim that the full
// lock holds.
constexpr std::string_view kEvNotNarrowGapStays =
    "captive: щель НЕ сужена точно — новая не открыта, прежняя щель остаётся открытой";
constexpr std::string_view kEvLoggedIn = "вход в Wi-Fi пройден — полный замок возвращён";
constexpr std::string_view kEvClosed = "щель Wi-Fi отеля закрыта — полный замок";
constexpr std::string_view kEvExpired = "щель Wi-Fi отеля закрыта по истечении срока — полный замок";
constexpr std::string_view kEvEarlierRun = "щель прошлого запуска службы закрыта при старте — полный замок";
constexpr std::string_view kEvStuck =
    "щель Wi-Fi отеля НЕ закрыта по сроку: возврат замка на этой системе не реализован";

std::string boundedHost(std::string host) {
  if (host.size() <= kMaxPortalHost) return host;
  // cut is the index of the first byte to drop. If a two-byte character occupies bytes 255 and
  // 256, cut moves from 256 back to 255 and the whole character goes.
  size_t cut = kMaxPortalHost;
  // Never cut inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(host[cut]) & 0xC0) == 0x80) --cut;
  host.resize(cut);
  return host;
}

Reply okReply(captiveResponse r) {
  Reply out;
  out.Body = std::move(r);
  return out;
}

logs::Event event(std::string_view msg) { return logs::New(std::string(kKind), std::string(msg)); }

// The portal named in an earlier run's state file, when it can be read; the
// file's being there is what matters, not what it holds.
std::string portalOf(const std::filesystem::path& statePath) {
  // Every failure below gives an empty name instead of an error, so a damaged file cannot keep the
  // old gap from being closed.
  Result<std::string> text = platform::ReadFile(statePath);
  if (!text.has_value()) return {};
  Result<boost::json::value> v = json::Parse(*text);
  if (!v.has_value()) return {};
  std::string portal;
  json::ObjectDecoder d(*v, json::Mode::Lenient);
  d.str("portal", portal);
  if (!d.finish().has_value()) return {};
  // The file's content need not respect the bound, so it is applied here again.
  return boundedHost(std::move(portal));
}

}  // namespace

// decision, reason and gap_open are always written; portal, until and allowed are left out when
// empty.
void captiveResponse::write(json::Writer& w) const {
  w.beginObject().member("decision", Decision).member("reason", Reason);
  if (!Portal.empty()) w.member("portal", Portal);
  w.member("gap_open", GapOpen);
  if (!Until.empty()) w.member("until", Until);
  if (!Allowed.empty()) w.member("allowed", Allowed);
  w.endObject();
}

void Reply::write(json::Writer& w) const {
  // A reply with a body is a success, and its error fields are ignored.
  if (Body) {
    Body->write(w);
    return;
  }
  w.beginObject().member("error", Error);
  // Extra members land beside the fixed ones, so their keys have to differ from error, gap_open
  // and until.
  for (const auto& [k, v] : Extra) w.member(k, v);
  w.member("gap_open", GapOpen);
  if (!Until.empty()) w.member("until", Until);
  w.endObject();
}

// Gives addresses without a prefix length, which loses nothing only because every prefix of a gap
// is a single host.
std::vector<std::string> allowedStrings(std::span<const Prefix> prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const Prefix& p : prefixes) out.push_back(p.Address().String());
  return out;
}

// A limit that is not positive, a missing clock or a missing wall function falls back to its
// default. An empty StatePath means that nothing is kept on disk.
GapPart::GapPart(std::shared_ptr<oslayer::OS> os, logs::Recorder rec, log::Logger logger, GapOptions options)
    : os_(std::move(os)),
      rec_(std::move(rec)),
      log_(std::move(logger)),
      limit_(options.Limit > std::chrono::nanoseconds::zero() ? options.Limit : kDefaultGapLimit),
      statePath_(std::move(options.StatePath)),
      clock_(options.Clock ? options.Clock : &SteadyTickerClock()),
      wall_(options.Wall ? std::move(options.Wall) : [] { return logs::Instant::Now(); }) {
  if (statePath_.empty()) return;
  std::error_code ec;
  // symlink_status looks at the name itself, so a link whose target is gone still counts as a file
  // left behind. The state set below is due immediately, which makes the first round of expiryLoop
  // put the lock back.
  if (!std::filesystem::exists(std::filesystem::symlink_status(statePath_, ec))) return;
  // The earlier run may have died with its gap applied: it is due now.
  state_ = captiveState{.open = true,
                        .portal = portalOf(statePath_),
                        .until = wall_(),
                        .due = clock_->now(),
                        .generation = ++generations_,
                        .earlierRun = true};
}

// Never fails outright: on an error d.err holds the cause, det.Reason the text for the user, and
// the decision keeps its initial value. Callers have to look at err to learn why.
GapPart::detection GapPart::captiveDetect(const Context& ctx) {
  detection d;
  Result<std::string> out = os_->CaptiveProbe(ctx);
  if (!out.has_value()) {
    d.det.Reason = out.error().is(oslayer::ErrNotImplemented)
                       ? "проверка сети на этом компьютере пока не работает: этой версии брельта она "
                         "недоступна; чтобы войти в сеть отеля, временно выключите защиту в программе защиты"
                       : "не удалось получить от системы";
    d.err = out.error();
    return d;
  }
  Result<Probe> p = ParseProbe(*out);
  if (!p.has_value()) {
    d.det.Reason = "проба captive неожиданного формата";
    d.err = p.error();
    return d;
  }
  d.det = Detect(p->Code, p->Redirect);
  // Bounded here once, because the state, the state file, replies and events take a new portal's
  // name from this result.
  d.det.Portal = boundedHost(std::move(d.det.Portal));
  d.gateway = std::move(p->Gateway);
  d.portalIPs = std::move(p->PortalIPs);
  return d;
}

// Returns a copy, which can be used without the mutex but may be out of date by then.
GapPart::captiveState GapPart::readState() {
  std::lock_guard lock(mu_);
  return state_;
}

// The caller holds mu_ and has already put the full lock back. The whole state is reset, stuck
// mark included, while generations_ goes on counting, so the next gap cannot get an old number.
void GapPart::closeLocked() {
  state_ = captiveState{};
  wakeLocked();
  if (statePath_.empty()) return;
  // A file left behind only makes the next start re-apply the lock once.
  if (auto st = platform::RemoveFile(statePath_); !st.has_value()) {
    log_.warn("captive: файл состояния щели не удалён", {{"err", st.error().message()}});
  }
}

// wake_ points to an object on expiryLoop's stack and is null while the loop is not waiting, so it
// may be used only with mu_ held.
void GapPart::wakeLocked() {
  if (wake_ != nullptr) wake_->cancel();
}

// Called with mu_ held, so two openings never write the file at the same time. Without a path
// there is nothing to save, which counts as success.
Status GapPart::saveState(const std::string& portal, const logs::Instant& until) {
  if (statePath_.empty()) return Ok();
  json::Writer w;
  w.beginObject().member("portal", portal).member("until", until.String()).endObject();
  // A bare file name has an empty parent path and needs no directory.
  if (std::filesystem::path dir = statePath_.parent_path(); !dir.empty()) BRELT_TRY(platform::MakeDirs(dir, 0700));
  return platform::WriteFileAtomic(statePath_, std::move(w).take() + "\n", 0600);
}

// A refused request says what it leaves behind: with a gap open, that the
// gap stays open and until when; the reply carries the state either way.
Reply GapPart::refusal(const captiveState& s, int status, std::string message,
                       std::vector<std::pair<std::string, std::string>> extra, std::string_view which) {
  Reply out;
  out.Status = status;
  out.Error = std::move(message);
  out.Extra = std::move(extra);
  out.GapOpen = s.open;
  if (s.open) {
    out.Until = s.until.String();
    out.Error += fmt::format("; {} остаётся открытой до {}", which, out.Until);
  }
  return out;
}

// A missing recorder or a failed write changes neither the gap nor the reply; the failure is only
// logged.
void GapPart::recordEvent(const logs::Event& ev) const {
  if (!rec_) return;
  if (auto st = rec_.Record(ev); !st.has_value()) {
    log_.warn("событие в журнал не записано", {{"kind", ev.Kind}});
  }
}

Reply GapPart::handleCaptive(const Context& ctx) {
  detection d = captiveDetect(ctx);
  // Read after the probe, so that a change made while it ran is already seen.
  captiveState before = readState();
  // The user has logged in and the network now answers freely: the gap has
  // done its work and the full lock goes back. Without that operation the
  // gap cannot be taken back, and the reply keeps saying it is open.
  if (before.open && d.det.Decision == Decision::Open) {
    // The state is cleared only once the lock is back. On failure it stays as it was, deadline
    // included, so expiryLoop still tries at that time unless the gap is marked stuck.
    Status st = os_->ApplyLock(ctx);
    if (st.has_value()) {
      {
        std::lock_guard lock(mu_);
        closeLocked();
      }
      recordEvent(event(kEvLoggedIn));
    } else if (st.error().is(oslayer::ErrNotImplemented)) {
      log_.warn("captive: полный замок после входа не вернуть — на этой системе не реализовано, щель остаётся",
                {{"err", st.error().message()}});
    } else if (!ctx.done()) {
      log_.warn("captive: не удалось вернуть полный замок после входа", {{"err", st.error().message()}});
    }
  }
  // Read again because the gap may have been closed above or changed by another request.
  captiveState after = readState();
  captiveResponse r;
  r.Decision = DecisionName(d.det.Decision);
  r.Reason = d.det.Reason;
  // After a login the probe may name no portal; the name stored with the gap then fills in.
  r.Portal = d.det.Portal.empty() ? before.portal : d.det.Portal;
  r.GapOpen = after.open;
  if (after.open) r.Until = after.until.String();
  return okReply(std::move(r));
}

Reply GapPart::handleCaptiveOpen(const Context& ctx) {
  detection d = captiveDetect(ctx);
  if (d.det.Decision != Decision::Captive) {
    // 501 stands for a system without this ability, 409 for a network on which the gap is refused.
    if (d.err && d.err->is(oslayer::ErrNotImplemented)) {
      return refusal(readState(), 501, "captive: на этом компьютере брельт пока не умеет открывать щель для входа — замок остаётся полным; чтобы войти в сеть, временно выключите защиту в программе защиты");
    }
    return refusal(readState(), 409, "щель не открыта: сеть не похожа на Wi-Fi со страницей входа, поэтому замок остаётся полным",
                   {{"decision", std::string(DecisionName(d.det.Decision))}, {"reason", d.det.Reason}});
  }

  Result<Gap> gap = BuildGap(d.gateway, d.portalIPs);
  if (!gap.has_value()) {
    const std::string& why = gap.error().message();
    captiveState s = readState();
    if (!s.open) {
      recordEvent(event(kEvNotNarrow).With("why", why));
      return refusal(s, 409, "щель не открыта: адреса страницы входа не удалось определить точно, поэтому замок остаётся полным — нажмите «Проверить сеть» ещё раз",
                     {{"reason", why}});
    }
    recordEvent(event(kEvNotNarrowGapStays).With("why", why).With("until", s.until.String()));
    return refusal(s, 409, "щель не открыта: адреса страницы входа не удалось определить точно — нажмите «Проверить сеть» ещё раз", {{"reason", why}});
  }
  oslayer::GapSpec spec;
  for (const Prefix& p : gap->Allowed) spec.Allowed.push_back(p.String());
  spec.Reason = gap->Reason;

  // The state file is written before the gap is applied: should the service
  // die in between, the next start still finds it and closes the gap.
  const logs::Instant until = wall_().Add(limit_);
  // until is wall time for replies and the state file; due is what expiryLoop waits for. With the
  // default steady clock, setting the system time does not move the deadline.
  const TickerClock::TimePoint due = clock_->now() + limit_;
  captiveState before;
  Status saved = Ok();
  {
    std::lock_guard lock(mu_);
    // Taken under the same lock as the save, so a failed save is reported with the state that held
    // at that moment.
    before = state_;
    saved = saveState(d.det.Portal, until);
  }
  // The system has not been asked for anything yet, so a refusal here leaves the lock or an
  // earlier gap as it was.
  if (!saved.has_value()) {
    log_.warn("captive: состояние щели не записано", {{"err", saved.error().message()}});
    return refusal(before, 500,
                   before.open ? "щель не открыта: её состояние не удалось записать"
                               : "щель не открыта: её состояние не удалось записать, поэтому замок остаётся полным");
  }
  if (Status st = os_->OpenGap(ctx, spec); !st.has_value()) {
    captiveState s;
    {
      std::lock_guard lock(mu_);
      // With an earlier gap still open the file stays, although it now names the new portal,
      // because the next start has to find it.
      if (!state_.open && !statePath_.empty()) (void)platform::RemoveFile(statePath_);  // nothing was applied
      s = state_;
    }
    if (st.error().is(oslayer::ErrNotImplemented)) {
      return refusal(s, 501, "captive: на этом компьютере брельт пока не умеет открывать щель для входа — замок остаётся полным; чтобы войти в сеть, временно выключите защиту в программе защиты");
    }
    log_.warn("captive: OpenGap не удался", {{"err", st.error().message()}});
    return refusal(s, 500, "щель применить не удалось");
  }

  {
    std::lock_guard lock(mu_);
    // Replaces any earlier gap. The new generation makes a closeWhenDue that is still busy with
    // the old one leave this state alone.
    state_ = captiveState{
        .open = true, .portal = d.det.Portal, .until = until, .due = due, .generation = ++generations_};
    // A close that overlapped the application may have removed the file.
    if (auto st = saveState(d.det.Portal, until); !st.has_value()) {
      // Only a warning, because the gap is applied and its deadline in this process does not
      // depend on the file.
      log_.warn("captive: состояние щели не записано", {{"err", st.error().message()}});
    }
    // Without this the loop would sleep on towards the old deadline, or for up to an hour if no
    // gap was open before.
    wakeLocked();
  }
  recordEvent(event(kEvOpened).With("portal", d.det.Portal).With("until", until.String()));
  captiveResponse r;
  r.Decision = DecisionName(d.det.Decision);
  r.Reason = d.det.Reason;
  r.Portal = d.det.Portal;
  r.GapOpen = true;
  r.Until = until.String();
  r.Allowed = allowedStrings(gap->Allowed);
  return okReply(std::move(r));
}

// Applies the lock without checking whether a gap is recorded, so the request also works when the
// state and the system disagree. A failure leaves the state and its deadline untouched.
Reply GapPart::handleCaptiveClose(const Context& ctx) {
  if (Status st = os_->ApplyLock(ctx); !st.has_value()) {
    if (st.error().is(oslayer::ErrNotImplemented)) {
      return refusal(readState(), 501, "captive: на этом компьютере брельт пока не умеет возвращать замок сам — включите защиту в программе защиты", {},
                     "щель");
    }
    log_.warn("captive: возврат замка не удался", {{"err", st.error().message()}});
    return refusal(readState(), 500, "вернуть полный замок не удалось", {}, "щель");
  }
  {
    std::lock_guard lock(mu_);
    closeLocked();
  }
  recordEvent(event(kEvClosed));
  captiveResponse r;
  // A fixed value: no probe is made here, so it says nothing about the network.
  r.Decision = DecisionName(Decision::Open);
  r.Reason = "полный замок восстановлен";
  return okReply(std::move(r));
}

// Blocks until run ends. A wake-up or an idle timeout closes nothing by itself; it only leads to
// another round that reads the state afresh.
void GapPart::expiryLoop(const Context& run) {
  while (!run.done()) {
    // Made anew in each round, since a change of state cancels the one in use.
    CancelSource wait(run);
    std::optional<TickerClock::TimePoint> due;
    {
      std::lock_guard lock(mu_);
      if (state_.open && !state_.stuck) due = state_.due;
      // Set under the same lock that reads due: a change comes either before and is seen in due,
      // or after and cancels the wait. Between two separate locks a change could go unnoticed.
      wake_ = &wait;
    }
    bool reached = clock_->sleepUntil(wait.context(), due.value_or(clock_->now() + kIdleWait));
    {
      std::lock_guard lock(mu_);
      // Must happen before wait goes out of scope, or wakeLocked could cancel a destroyed object.
      wake_ = nullptr;
    }
    if (run.done()) return;
    if (reached && due) closeWhenDue(run);
  }
}

void GapPart::closeWhenDue(const Context& ctx) {
  captiveState s;
  {
    std::lock_guard lock(mu_);
    // Checked again because the gap may have been closed, or replaced by one with a later
    // deadline, since the loop woke.
    if (!state_.open || state_.stuck || clock_->now() < state_.due) return;
    s = state_;
  }
  Status st = os_->ApplyLock(ctx);
  // A stop is no failure: the state file stays for the next start.
  if (ctx.done()) return;
  // Filled under the mutex but recorded after its release, so writing the journal does not hold up
  // requests.
  std::optional<logs::Event> ev;
  {
    std::lock_guard lock(mu_);
    // Closed, or opened anew, while the lock was being applied: that
    // request's state stands.
    if (!state_.open || state_.generation != s.generation) return;
    if (st.has_value()) {
      closeLocked();
      ev = event(s.earlierRun ? kEvEarlierRun : kEvExpired).With("portal", s.portal);
    } else if (st.error().is(oslayer::ErrNotImplemented)) {
      // The gap stays open in the state, so replies go on saying so, but expiryLoop no longer
      // takes its deadline. Otherwise the past deadline would bring it back here at once, again
      // and again.
      state_.stuck = true;
      ev = event(kEvStuck).With("portal", s.portal);
    } else {
      // Moving the deadline forward spaces out the attempts; the next round of expiryLoop picks it
      // up without a wake-up, as it runs on the same thread.
      state_.due = clock_->now() + kRetry;
    }
  }
  if (!st.has_value() && !st.error().is(oslayer::ErrNotImplemented)) {
    log_.warn("captive: щель по сроку не закрыта, повтор через 30 с", {{"err", st.error().message()}});
  }
  if (ev) recordEvent(*ev);
}

}  // namespace brelt::captive
