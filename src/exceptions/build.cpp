/*
 * Assembles the exceptions manager from the client profile, the configuration folder and the
 * settings handed in. A key file is picked first, then the SSH settings are filled from the
 * profile around it, and the store made from them goes to the manager together with a reader for
 * the base list. Whatever keeps the store from being made leaves it null, and the manager is still
 * built.
 */
#include "exceptions/build.h"

#include <system_error>

#include "exceptions/ssh_store.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "schema/client.h"

namespace brelt::exceptions {

namespace fs = std::filesystem;

namespace {

constexpr int kConnectTimeout = 10;

bool fileExists(const fs::path& p) {
  // The error_code overload keeps a failed check from throwing out of the build.
  std::error_code ec;
  return fs::exists(p, ec);
}

// The exceptions key, else the journal's key (the environment's when that
// file exists, else the one in the configuration folder).
std::optional<fs::path> keyPath(const fs::path& configDir, const ExceptionsEnv& env) {
  // A configured path replaces the default one entirely: when its file is absent, the search moves
  // on to the journal's keys and does not try exceptions-ssh-key in the folder.
  fs::path own = env.ExcSSHKey.empty() ? configDir / "exceptions-ssh-key" : platform::Utf8ToPath(env.ExcSSHKey);
  if (fileExists(own)) return own;
  if (!env.LogsSSHKey.empty() && fileExists(platform::Utf8ToPath(env.LogsSSHKey))) {
    return platform::Utf8ToPath(env.LogsSSHKey);
  }
  if (fileExists(configDir / "logs-ssh-key")) return configDir / "logs-ssh-key";
  return std::nullopt;
}

}  // namespace

fs::path baseRuPath(const ExceptionsEnv& env) {
  if (!env.BaseRu.empty()) return platform::Utf8ToPath(env.BaseRu);
  return platform::Utf8ToPath(env.ProgramFiles) / "Corvanta" / "data" / "ru.txt";
}

std::optional<SSHConfig> exceptionsStoreConfig(const schema::Client* client, const std::optional<fs::path>& configDir,
                                                const ExceptionsEnv& env) {
  if (client == nullptr || !configDir.has_value()) return std::nullopt;
  auto key = keyPath(*configDir, env);
  if (!key.has_value()) return std::nullopt;
  SSHConfig cfg;
  cfg.Host = client->LogsServer.Host;
  cfg.User = client->LogsServer.SSHUser;
  cfg.Port = client->LogsServer.Port;
  cfg.KeyPath = platform::PathToUtf8(*key);
  cfg.RemoteDir =
      env.ExcRemoteDir.empty() ? "/var/lib/vpn-brelt/exceptions/" + client->ClientID : env.ExcRemoteDir;
  cfg.KnownHostsPath = platform::PathToUtf8(*configDir / "known_hosts");
  cfg.ConnectTimeout = kConnectTimeout;
  return cfg;
}

std::unique_ptr<Manager> buildExceptions(const schema::Client* client, const std::optional<fs::path>& configDir,
                                         const ExceptionsEnv& env) {
  fs::path base = baseRuPath(env);
  // The path is captured by value because the reader outlives this call; the file is opened anew
  // each time the reader runs.
  BaseReader reader = [base]() { return platform::ReadFile(base); };
  std::unique_ptr<Store> store;
  if (auto cfg = exceptionsStoreConfig(client, configDir, env)) {
    if (auto made = NewSSHStore(std::move(*cfg)); made.has_value()) store = std::move(*made);
  }
  return NewManager(std::move(store), std::move(reader));
}

}  // namespace brelt::exceptions
