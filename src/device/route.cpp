/*
 * Runs an addition and shapes its outcome as an HTTP reply. handleDeviceAdd turns an error into a
 * status through deviceStatus, or fills a body with the device and its QR images. Reply::write
 * then emits the body if there is one and an error object otherwise. Failures to write the journal
 * do not alter the reply.
 */
#include "device/route.h"

#include <fmt/format.h>

#include "crypto/base64.h"
#include "keyqr/keyqr.h"
#include "logs/event.h"

namespace brelt::device {
namespace {

constexpr std::string_view kKind = "heal";

Reply errorReply(int status, std::string message) {
  Reply r;
  r.Status = status;
  r.Error = std::move(message);
  return r;
}

}  // namespace

void deviceResponse::write(json::Writer& w) const {
  w.beginObject();
  Device.writeMembers(w);
  w.member("qr_png_base64", QRPNGBase64);
  if (!SubQRPNGBase64.empty()) w.member("sub_qr_png_base64", SubQRPNGBase64);
  w.endObject();
}

void Reply::write(json::Writer& w) const {
  // The presence of a body decides, not Status, so a reply that has one does not show Error.
  if (Body) {
    Body->write(w);
    return;
  }
  w.beginObject().member("error", Error).endObject();
}

// Errors are matched by identity through their wrapping, so those of inspect get 422 whatever
// their text. The rest, a cancelled request and errNoFreeValue included, falls to 502.
int deviceStatus(const brelt::Error& err) {
  if (err.is(ErrNotConfigured)) return 501;
  if (err.is(ErrBusy)) return 409;
  if (err.is(ErrUnsupportedScheme) || err.is(ErrNoSubTools) || err.is(ErrBadClientEnv)) return 422;
  return 502;
}

DevicesPart::DevicesPart(std::shared_ptr<Manager> manager, logs::Recorder rec, log::Logger logger)
    : mgr_(std::move(manager)), rec_(std::move(rec)), log_(std::move(logger)) {}

void DevicesPart::recordEvent(const logs::Event& ev) const {
  if (!rec_) return;
  // A failed journal write is logged and goes no further, because the outcome it describes is
  // already settled.
  if (auto st = rec_.Record(ev); !st.has_value()) log_.warn("событие в журнал не записано", {{"kind", ev.Kind}});
}

Reply DevicesPart::handleDeviceAdd(const Context& ctx) const {
  // A null manager becomes an ordinary ErrNotConfigured, so it takes the same error path and ends
  // as 501.
  brelt::Result<device::Result> added = mgr_ ? mgr_->Add(ctx) : brelt::Result<device::Result>(Fail(ErrNotConfigured));
  if (!added.has_value()) {
    const brelt::Error& err = added.error();
    int status = deviceStatus(err);
    // A request that went away mid-addition is not a failure of the server.
    if (status == 502 && !err.is(ErrCanceled)) {
      log_.warn("устройство: добавление не удалось", {{"err", err.message()}});
      // The journal gets a fixed text; the error's details go to the log and the reply.
      recordEvent(logs::New(std::string(kKind), "добавление устройства не удалось"));
    }
    return errorReply(status, err.message());
  }

  // The key is in service from here on, whatever happens to the images.
  recordEvent(logs::New(std::string(kKind), fmt::format("добавлено устройство №{}", added->Index)));
  brelt::Result<std::string> qr = keyqr::PNG(added->HappLink, kQRSize);
  if (!qr.has_value()) {
    log_.warn("QR не построен", {{"err", qr.error().message()}});
    // The message says that the device was added, because repeating the request would add another
    // one.
    return errorReply(500, "устройство добавлено, но QR не построен");
  }
  deviceResponse body{.Device = std::move(*added), .QRPNGBase64 = crypto::Base64Encode(*qr), .SubQRPNGBase64 = {}};
  // Reads the link from body, since "added" has been moved from. If this second image cannot be
  // drawn, it is left out and the reply is still a success.
  if (!body.Device.SubURL.empty()) {
    if (brelt::Result<std::string> sub = keyqr::PNG(body.Device.SubURL, kQRSize); sub.has_value()) {
      body.SubQRPNGBase64 = crypto::Base64Encode(*sub);
    }
  }
  Reply r;
  // The body holds the new device's subscription links, and this header tells HTTP caches not to
  // keep them.
  r.Headers.emplace_back("Cache-Control", "no-store");
  r.Body = std::move(body);
  return r;
}

}  // namespace brelt::device
