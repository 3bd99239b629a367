#include "exceptions/build.h"

#include <system_error>

#include "exceptions/ssh_store.h"
#include "logs/build.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "schema/client.h"

namespace brelt::exceptions {

namespace fs = std::filesystem;

namespace {

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The exceptions key, else the journal's key (logs::logsSSHKeyPath).
std::optional<fs::path> keyPath(const fs::path& configDir, const ExceptionsEnv& env) {
  fs::path own = env.ExcSSHKey.empty() ? configDir / "exceptions-ssh-key" : platform::Utf8ToPath(env.ExcSSHKey);
  if (fileExists(own)) return own;
  return logs::logsSSHKeyPath(configDir, env.LogsSSHKey);
}

}  // namespace

fs::path baseRuPath(const ExceptionsEnv& env) {
  if (!env.BaseRu.empty()) return platform::Utf8ToPath(env.BaseRu);
  return platform::Utf8ToPath(env.ProgramFiles) / "Corvanta" / "data" / "ru.txt";
}

std::optional<SSHTarget> exceptionsStoreConfig(const schema::Client* client, const std::optional<fs::path>& configDir,
                                                const ExceptionsEnv& env) {
  if (client == nullptr || !configDir.has_value()) return std::nullopt;
  auto key = keyPath(*configDir, env);
  if (!key.has_value()) return std::nullopt;
  SSHTarget target;
  target.Server = logs::LogsServerEndpoint(*client, *key, *configDir);
  target.RemoteDir =
      env.ExcRemoteDir.empty() ? "/var/lib/vpn-brelt/exceptions/" + client->ClientID : env.ExcRemoteDir;
  return target;
}

std::unique_ptr<Manager> buildExceptions(const schema::Client* client, const std::optional<fs::path>& configDir,
                                         const ExceptionsEnv& env) {
  fs::path base = baseRuPath(env);
  BaseReader reader = [base]() { return platform::ReadFile(base); };
  std::unique_ptr<Store> store;
  if (auto target = exceptionsStoreConfig(client, configDir, env)) {
    if (auto made = NewSSHStore(std::move(*target)); made.has_value()) store = std::move(*made);
  }
  return NewManager(std::move(store), std::move(reader));
}

}  // namespace brelt::exceptions
