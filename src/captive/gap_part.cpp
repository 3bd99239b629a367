#include "captive/gap_part.h"

namespace brelt::captive {
namespace {

constexpr std::string_view kKind = "network";

// The portal host comes from the network's own redirect; a hostile portal
// may send any length, and the host goes into replies and the journal.
constexpr size_t kMaxPortalHost = 256;

std::string boundedHost(std::string host) {
  if (host.size() <= kMaxPortalHost) return host;
  size_t cut = kMaxPortalHost;
  // Never cut inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(host[cut]) & 0xC0) == 0x80) --cut;
  host.resize(cut);
  return host;
}

Reply errorReply(int status, std::string message, std::vector<std::pair<std::string, std::string>> extra = {}) {
  Reply out;
  out.Status = status;
  out.Error = std::move(message);
  out.Extra = std::move(extra);
  return out;
}

Reply okReply(captiveResponse r) {
  Reply out;
  out.Body = std::move(r);
  return out;
}

}  // namespace

void captiveResponse::write(json::Writer& w) const {
  w.beginObject().member("decision", Decision).member("reason", Reason);
  if (!Portal.empty()) w.member("portal", Portal);
  w.member("gap_open", GapOpen);
  if (!Allowed.empty()) w.member("allowed", Allowed);
  w.endObject();
}

void Reply::write(json::Writer& w) const {
  if (Body) {
    Body->write(w);
    return;
  }
  w.beginObject().member("error", Error);
  for (const auto& [k, v] : Extra) w.member(k, v);
  w.endObject();
}

std::vector<std::string> allowedStrings(std::span<const Prefix> prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const Prefix& p : prefixes) out.push_back(p.Address().String());
  return out;
}

GapPart::GapPart(std::shared_ptr<oslayer::OS> os, logs::Recorder rec, log::Logger logger)
    : os_(std::move(os)), rec_(std::move(rec)), log_(std::move(logger)) {}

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
  d.det.Portal = boundedHost(std::move(d.det.Portal));
  d.gateway = std::move(p->Gateway);
  d.portalIPs = std::move(p->PortalIPs);
  return d;
}

GapPart::captiveState GapPart::readState() {
  std::lock_guard lock(mu_);
  return state_;
}

void GapPart::closeGapState() {
  std::lock_guard lock(mu_);
  state_ = captiveState{};
}

void GapPart::recordEvent(const logs::Event& ev) const {
  if (!rec_) return;
  if (auto st = rec_.Record(ev); !st.has_value()) {
    log_.warn("событие в журнал не записано", {{"kind", ev.Kind}});
  }
}

Reply GapPart::handleCaptive(const Context& ctx) {
  detection d = captiveDetect(ctx);
  captiveState before = readState();
  // The user has logged in and the network now answers freely: the gap has
  // done its work and the full lock goes back.
  if (before.open && d.det.Decision == Decision::Open) {
    ::brelt::Status st = os_->ApplyLock(ctx);
    if (st.has_value() || st.error().is(oslayer::ErrNotImplemented)) {
      closeGapState();
      recordEvent(logs::New(std::string(kKind), "вход в Wi-Fi пройден — полный замок возвращён"));
    } else {
      log_.warn("captive: не удалось вернуть полный замок после входа", {{"err", st.error().message()}});
    }
  }
  captiveResponse r;
  r.Decision = DecisionName(d.det.Decision);
  r.Reason = d.det.Reason;
  r.Portal = d.det.Portal.empty() ? before.portal : d.det.Portal;
  r.GapOpen = readState().open;
  return okReply(std::move(r));
}

Reply GapPart::handleCaptiveOpen(const Context& ctx) {
  detection d = captiveDetect(ctx);
  if (d.det.Decision != Decision::Captive) {
    if (d.err && d.err->is(oslayer::ErrNotImplemented)) {
      return errorReply(501, "captive: на этом компьютере брельт пока не умеет открывать щель для входа — замок "
                             "остаётся полным; чтобы войти в сеть, временно выключите защиту в программе защиты");
    }
    return errorReply(409, "щель не открыта: сеть не похожа на Wi-Fi со страницей входа, поэтому замок остаётся полным",
                      {{"decision", std::string(DecisionName(d.det.Decision))}, {"reason", d.det.Reason}});
  }

  Result<Gap> gap = BuildGap(d.gateway, d.portalIPs);
  if (!gap.has_value()) {
    const std::string& why = gap.error().message();
    recordEvent(logs::New(std::string(kKind), "captive: щель НЕ сужена точно — держим полный замок").With("why", why));
    return errorReply(409,
                      "щель не открыта: адреса страницы входа не удалось определить точно, поэтому замок остаётся "
                      "полным — нажмите «Проверить сеть» ещё раз",
                      {{"reason", why}});
  }
  oslayer::GapSpec spec;
  for (const Prefix& p : gap->Allowed) spec.Allowed.push_back(p.String());
  spec.Reason = gap->Reason;
  if (::brelt::Status st = os_->OpenGap(ctx, spec); !st.has_value()) {
    if (st.error().is(oslayer::ErrNotImplemented)) {
      return errorReply(501, "captive: на этом компьютере брельт пока не умеет открывать щель для входа — замок "
                             "остаётся полным; чтобы войти в сеть, временно выключите защиту в программе защиты");
    }
    log_.warn("captive: OpenGap не удался", {{"err", st.error().message()}});
    return errorReply(500, "щель применить не удалось");
  }

  {
    std::lock_guard lock(mu_);
    state_ = captiveState{.open = true, .portal = d.det.Portal};
  }
  recordEvent(logs::New(std::string(kKind), "открыта узкая щель Wi-Fi отеля").With("portal", d.det.Portal));
  captiveResponse r;
  r.Decision = DecisionName(d.det.Decision);
  r.Reason = d.det.Reason;
  r.Portal = d.det.Portal;
  r.GapOpen = true;
  r.Allowed = allowedStrings(gap->Allowed);
  return okReply(std::move(r));
}

Reply GapPart::handleCaptiveClose(const Context& ctx) {
  if (::brelt::Status st = os_->ApplyLock(ctx); !st.has_value()) {
    if (st.error().is(oslayer::ErrNotImplemented)) {
      return errorReply(501, "captive: на этом компьютере брельт пока не умеет возвращать замок сам — включите защиту "
                             "в программе защиты");
    }
    log_.warn("captive: возврат замка не удался", {{"err", st.error().message()}});
    return errorReply(500, "вернуть полный замок не удалось");
  }
  closeGapState();
  recordEvent(logs::New(std::string(kKind), "щель Wi-Fi отеля закрыта — полный замок"));
  captiveResponse r;
  r.Decision = DecisionName(Decision::Open);
  r.Reason = "полный замок восстановлен";
  return okReply(std::move(r));
}

}  // namespace brelt::captive
