// The settings of `brelt serve`, read once when it starts and handed to the
// parts that need them; nothing else in the program reads the environment
// (the platform's own folders aside).
//
// Two sources, in this order: the settings file `brelt.env` beside the
// client profile (the installer leaves it there, and a service started by
// the boot task has no other), then the process environment, whose values
// win. The file holds lines NAME=VALUE; blank lines and lines starting with
// "#" are skipped.
//
// Every value is checked for what it must be. A path on this computer must
// be absolute, a folder on the server must start with "/", a name must not
// start with "-", a web address must start with "http://" or "https://", a
// duration is a number with a unit ("5s"), and no value may hold control
// characters. A refused value
// is left out (its feature falls back to its default or stays off) and
// becomes one Russian line in Problems naming the setting, which the
// service logs: a mistyped setting never keeps the watchdog from running.
//
// THREAD-SAFETY: a Settings is a value, read-only once loaded.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelt::service {

struct Settings {
  std::string LogsSSHKey;     // DOZURUVI_LOGS_SSH_KEY
  std::string LogsRemoteDir;  // DOZURUVI_LOGS_REMOTE_DIR
  std::string BaseRu;         // DOZURUVI_BASE_RU
  std::string ExcSSHKey;      // DOZURUVI_EXC_SSH_KEY
  std::string ExcRemoteDir;   // DOZURUVI_EXC_REMOTE_DIR
  std::string DeviceRoot;     // DOZURUVI_DEVICE_ROOT
  std::string DeviceSSHKey;   // DOZURUVI_DEVICE_SSH_KEY
  std::string DeviceSSHUser;  // DOZURUVI_DEVICE_SSH_USER
  std::string DeviceBoxHome;  // DOZURUVI_DEVICE_BOX_HOME
  std::string DeviceSlug;     // DOZURUVI_DEVICE_SLUG
  std::string ClientConf;     // DOZURUVI_CLIENT_CONF
  std::string ReopenHint;     // DOZURUVI_REOPEN_HINT
  std::string SubURL;         // DOZURUVI_SUB_URL
  std::string IPEchoURL;      // DOZURUVI_IP_ECHO_URL
  std::string CaptiveProbeURL;  // DOZURUVI_CAPTIVE_PROBE_URL
  std::string HappExe;        // DOZURUVI_HAPP_EXE
  std::optional<std::chrono::milliseconds> DNSProbeWindow;  // DOZURUVI_DNS_PROBE_WINDOW
  std::string ProgramFiles;   // ProgramFiles (the system's program folder)

  std::filesystem::path File;         // the settings file read; empty when there was none
  std::vector<std::string> Problems;  // refused values and unreadable lines, one Russian line each
};

// What the environment holds for a name; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The settings file that belongs to a profile: "brelt.env" in its folder.
// Empty for an empty profile path.
std::filesystem::path SettingsFileFor(const std::filesystem::path& profile);

// Reads the settings file (when `file` is not empty and exists) and then the
// environment. A file that exists but cannot be read, or is over 64 KiB, is
// a problem of its own; the environment is still read.
Settings LoadSettings(const std::filesystem::path& file, const EnvLookup& env);

// LoadSettings with the process environment.
Settings LoadSettings(const std::filesystem::path& file);

}  // namespace brelt::service
