/*
 * Puts the redactor, spool, folder and optional shipper behind one handle and forwards calls to
 * them. NewRecorder builds them in that order, because the spool takes the redactor, and the
 * folder and shipper take the spool. Record and Event go straight to the spool, while RecordFolded
 * reaches the same spool through the folder. The methods test state_ before using it, since it is
 * null in an absent recorder.
 */
#include "logs/recorder.h"

#include <utility>

namespace brelt::logs {

void Status::write(json::Writer& w) const {
  w.beginObject();
  w.member("last_event", LastEvent.String());
  w.member("last_shipped", LastShipped.String());
  w.member("pending_files", Pending);
  w.member("ship_configured", ShipConfig);
  w.member("stale", Stale);
  w.endObject();
}

Result<Recorder> NewRecorder(const std::filesystem::path& dir, std::span<const std::string> secrets,
                             const ShipperFactory& shipping, TickerClock& foldClock) {
  auto state = std::make_shared<Recorder::State>();
  state->red = std::make_shared<Redactor>();
  for (const std::string& s : secrets) state->red->RegisterSecret(s);
  BRELT_ASSIGN_OR_RETURN(state->spool, NewSpool(dir, state->red));
  // The lambda holds the spool, not the state: a state owned by its own folder would never be
  // freed. The folder keeps foldClock by reference, so the clock must outlive the recorder and its
  // copies.
  state->fold = std::make_shared<Folder>([spool = state->spool](const logs::Event& ev) { return spool->Append(ev); },
                                         foldClock);
  if (shipping) {
    BRELT_ASSIGN_OR_RETURN(state->ship, shipping(state->spool));
  }
  Recorder rec;
  rec.state_ = std::move(state);
  return rec;
}

void Recorder::RegisterSecret(std::string_view text) const {
  if (state_) state_->red->RegisterSecret(text);
}

::brelt::Status Recorder::Record(const logs::Event& ev) const {
  if (!state_) return Ok();
  return state_->spool->Append(ev);
}

::brelt::Status Recorder::RecordFolded(const logs::Event& ev) const {
  if (!state_) return Ok();
  return state_->fold->Add(ev);
}

::brelt::Status Recorder::FlushDueFolds() const {
  if (!state_) return Ok();
  return state_->fold->FlushDue();
}

::brelt::Status Recorder::FlushFolds() const {
  if (!state_) return Ok();
  return state_->fold->FlushAll();
}

std::optional<TickerClock::TimePoint> Recorder::NextFoldDue() const {
  if (!state_) return std::nullopt;
  return state_->fold->NextDue();
}

::brelt::Status Recorder::Event(std::string kind, std::string msg) const {
  if (!state_) return Ok();
  return state_->spool->Append(New(std::move(kind), std::move(msg)));
}

Outcome Recorder::ShipNow(const Context& ctx) const {
  if (!state_ || !state_->ship) return {};
  return state_->ship->ShipPending(ctx);
}

Outcome Recorder::Rotate(const Instant& now, std::chrono::nanoseconds keep) const {
  if (!state_) return {};
  Outcome out = state_->spool->Rotate(now, keep);
  // forgetMissing runs only after a rotation without error; its own error then fills out.err while
  // the count stays.
  if (!out.ok() || !state_->ship) return out;
  if (auto forgot = state_->ship->forgetMissing(); !forgot.has_value()) out.err = forgot.error();
  return out;
}

Result<logs::Status> Recorder::Status(const Instant& now) const {
  logs::Status st;
  if (!state_) return st;
  BRELT_ASSIGN_OR_RETURN(st.LastEvent, state_->spool->LastWrite());
  // Without a shipper the remaining fields keep their defaults, so Stale is false.
  if (!state_->ship) return st;
  st.LastShipped = state_->ship->LastShipped();
  BRELT_ASSIGN_OR_RETURN(st.Pending, state_->ship->PendingCount());
  st.ShipConfig = true;
  // Exactly 26 h is not yet stale. A last shipment later than now gives a negative difference and
  // is not stale either.
  st.Stale = st.LastShipped.IsZero() || now.Sub(st.LastShipped) > kStaleAfter;
  return st;
}

std::shared_ptr<Spool> Recorder::spool() const { return state_ ? state_->spool : nullptr; }

std::shared_ptr<Shipper> Recorder::shipper() const { return state_ ? state_->ship : nullptr; }

}  // namespace brelt::logs
