// How `brelt serve` builds its exceptions manager: the base list's path and
// the remote store from the client profile, the per-user configuration folder
// and the environment (read once at service start by the caller and handed
// in here, so that nothing below reads the process environment).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "exceptions/manager.h"
#include "exceptions/ssh_store.h"

namespace brelt::schema {
struct Client;
}  // namespace brelt::schema

namespace brelt::exceptions {

// The settings that decide where things are (the service's settings, read
// once at start).
struct ExceptionsEnv {
  std::string BaseRu;        // DOZURUVI_BASE_RU
  std::string ProgramFiles;  // ProgramFiles
  std::string ExcSSHKey;     // DOZURUVI_EXC_SSH_KEY
  std::string ExcRemoteDir;  // DOZURUVI_EXC_REMOTE_DIR
  std::string LogsSSHKey;    // DOZURUVI_LOGS_SSH_KEY
};

// DOZURUVI_BASE_RU when set, else ProgramFiles/Corvanta/data/ru.txt.
std::filesystem::path baseRuPath(const ExceptionsEnv& env);

// Always a manager (reading the base list at baseRuPath on every operation);
// with a store only when a profile is loaded, the configuration folder is
// known, a key file exists and the store's settings are valid.
std::unique_ptr<Manager> buildExceptions(const schema::Client* client,
                                         const std::optional<std::filesystem::path>& configDir,
                                         const ExceptionsEnv& env);

// The store's settings that buildExceptions would use; nullopt without a
// profile, a configuration folder or a key file.
std::optional<SSHConfig> exceptionsStoreConfig(const schema::Client* client,
                                                const std::optional<std::filesystem::path>& configDir,
                                                const ExceptionsEnv& env);

}  // namespace brelt::exceptions
