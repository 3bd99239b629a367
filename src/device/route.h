// The devices route of the local service, "Создать новый ключ" in the
// window: POST /api/v1/devices, behind the bearer token, reading no body.
// DevicesPart runs the addition with the request's context and turns its
// outcome into a Reply that the service writes with its JSON writer:
//
//   200  {"index","profile_name","happ_link","sub_url","qr_png_base64","sub_qr_png_base64"?}
//        with Cache-Control: no-store
//   409  an addition is already running
//   422  the server cannot take a device as it stands (scheme, sub tools,
//        client.env contents); nothing was written
//   500  the device was added but its QR could not be drawn
//   501  no device manager (not configured)
//   502  anything else: the server or the toolkit failed
//
// Each outcome that changed or failed something on the server leaves one
// journal event of kind "heal".
//
// THREAD-SAFETY: handleDeviceAdd may run on several threads at once; the
// manager admits one addition and refuses the others with 409.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "device/manager.h"
#include "logs/recorder.h"

namespace brelt::device {

// The success body: the device and the QR images of its links, PNG in
// standard Base64 with padding.
struct deviceResponse {
  device::Result Device;
  std::string QRPNGBase64;
  std::string SubQRPNGBase64;  // left out when empty

  void write(json::Writer& w) const;
};

struct Reply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<deviceResponse> Body;  // set for 200
  std::string Error;                   // {"error": Error} otherwise

  void write(json::Writer& w) const;
};

// The size of both QR images, in pixels.
inline constexpr int kQRSize = 512;

// The status an addition's error gets.
int deviceStatus(const brelt::Error& err);

class DevicesPart {
 public:
  // `manager` null: the route answers 501. An absent `rec` journals nothing.
  DevicesPart(std::shared_ptr<Manager> manager, logs::Recorder rec, log::Logger logger = log::Logger());

  Reply handleDeviceAdd(const Context& ctx) const;
  // Whether adding a device can work on this desktop at all, so the window
  // can say so before the click.
  bool Available() const { return mgr_ != nullptr; }

 private:
  void recordEvent(const logs::Event& ev) const;

  std::shared_ptr<Manager> mgr_;
  logs::Recorder rec_;
  log::Logger log_;
};

}  // namespace brelt::device
