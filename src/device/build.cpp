/*
 * Turns the client profile and the environment settings into a Manager that works on the profile's
 * logs server over ssh. Absent configuration gives a null pointer inside a successful result,
 * while values refused by either constructor give an error, so a caller has to test both.
 */
#include "device/build.h"

#include <system_error>

#include "device/ssh_remote.h"
#include "logs/build.h"
#include "platform/paths.h"
#include "schema/client.h"

namespace brelt::device {
namespace {

namespace fs = std::filesystem;

// An explicit key path is taken without looking for the file, so a mistyped one does not fall
// through to the other keys. The existence test uses the error_code overload, which makes an
// unreadable folder count as "no such key" instead of throwing.
std::optional<fs::path> keyPath(const DeviceEnv& env, const fs::path& configDir) {
  if (!env.SSHKey.empty()) return platform::Utf8ToPath(env.SSHKey);
  fs::path own = configDir / "device-ssh-key";
  std::error_code ec;
  if (fs::exists(own, ec)) return own;
  return logs::logsSSHKeyPath(configDir, env.LogsSSHKey);
}

}  // namespace

brelt::Result<std::shared_ptr<Manager>> buildDevices(const schema::Client* client, const DeviceEnv& env,
                                                     const std::optional<fs::path>& configDir) {
  if (!client || env.Root.empty() || !configDir) return std::shared_ptr<Manager>();
  std::optional<fs::path> key = keyPath(env, *configDir);
  if (!key) return std::shared_ptr<Manager>();

  const schema::LogsServer& srv = client->LogsServer;
  std::string user = env.SSHUser.empty() ? srv.SSHUser : env.SSHUser;
  // The range is tested before the cast to int; a port outside it, such as 70000, is passed on as
  // 0.
  int port = srv.Port >= 1 && srv.Port <= 65535 ? static_cast<int>(srv.Port) : 0;
  BRELT_ASSIGN_OR_RETURN(std::shared_ptr<SSHRemote> remote,
                         NewSSHRemote(srv.Host, user, platform::PathToUtf8(*key), port,
                                      platform::PathToUtf8(*configDir / "known_hosts"), kConnectTimeout));
  std::string home = env.BoxHome.empty() ? env.Root + "/development/drumla" : env.BoxHome;
  std::string slug = env.Slug.empty() ? client->ClientID : env.Slug;
  return NewManager(std::move(remote), std::move(home), env.Root, std::move(slug));
}

}  // namespace brelt::device
