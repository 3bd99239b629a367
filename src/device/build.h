// The device manager of `brelt serve`, built once at start from the client
// profile and the environment. Without a profile, a toolkit root or an ssh
// key the service runs without one and the devices route answers 501.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "device/manager.h"

namespace brelt::schema {
struct Client;
}  // namespace brelt::schema

namespace brelt::device {

// The DOZURUVI_DEVICE_* settings (the service's settings, read once at
// start); empty when unset.
struct DeviceEnv {
  std::string Root;     // DOZURUVI_DEVICE_ROOT: the toolkit root; required
  std::string SSHKey;   // DOZURUVI_DEVICE_SSH_KEY
  std::string SSHUser;  // DOZURUVI_DEVICE_SSH_USER
  std::string BoxHome;  // DOZURUVI_DEVICE_BOX_HOME
  std::string Slug;     // DOZURUVI_DEVICE_SLUG
  std::string LogsSSHKey;  // DOZURUVI_LOGS_SSH_KEY: the key to fall back on
};

// The connect time-out of the device manager's ssh, in seconds.
inline constexpr int kConnectTimeout = 10;

// Null when devices are not configured: no profile, no root, no per-user
// configuration folder (`configDir` none), or no key (DOZURUVI_DEVICE_SSH_KEY,
// else "device-ssh-key" in `configDir` when it exists, else the journal's
// key). An error when they are configured but NewSSHRemote or NewManager
// refuses the values; the caller then runs without a manager too.
//
// The server is the logs server of the profile; the user DOZURUVI_DEVICE_SSH_USER
// or the profile's; the host-key pin "known_hosts" in `configDir`; the home
// DOZURUVI_DEVICE_BOX_HOME or root + "/development/drumla"; the slug
// DOZURUVI_DEVICE_SLUG or the client id.
brelt::Result<std::shared_ptr<Manager>> buildDevices(const schema::Client* client, const DeviceEnv& env,
                                                     const std::optional<std::filesystem::path>& configDir);

}  // namespace brelt::device
