// The client profile, client.json: who the client is, the brand shown to
// them, their domain, VPN server and public keys, the ssh endpoint of the
// operator's logs server, the routing mode and the update role.
//
// The profile is public material (it is baked into installer bundles), so
// Parse refuses any key that looks like a private key or a secret before it
// decodes anything, then decodes strictly (unknown keys and wrong types are
// refused, key case is ignored) and validates every field, reporting all
// problems at once.
//
// THREAD-SAFETY: a loaded Client is read-only and shared by every thread;
// the functions keep no state beyond the compiled patterns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json.h"

namespace brelt::schema {

struct Brand {
  std::string Name;
  std::string ClientName;
};

// The client's VPN server.
struct Server {
  std::string Address;
  int64_t Port = 0;
};

// Public connection parameters only.
struct Keys {
  std::string VlessUUID;
  std::string RealityPublicKey;
  std::string RealityShortID;
  std::string UpdateSigningPublicKey;
};

// The ssh endpoint of the operator's server (journal, exceptions, devices).
struct LogsServer {
  std::string Host;
  int64_t Port = 0;
  std::string SSHUser;
};

struct Client {
  int64_t SchemaVersion = 0;
  std::string ClientID;
  schema::Brand Brand;
  std::string Domain;
  schema::Server Server;
  schema::Keys Keys;
  schema::LogsServer LogsServer;
  std::string Routing;  // "split", "full" or empty
  std::string Role;     // "canary", "fleet" or empty

  // Every field rule; all failures in one one-line error, joined by "; ".
  Status Validate() const;

  // Routing, or "full" when it is empty.
  std::string RoutingMode() const;
  // Role, or "fleet" when it is empty.
  std::string RoleValue() const;

  // The document in key order; routing and role are left out when empty.
  void write(json::Writer& w) const;
};

// Reads the whole file and parses it.
Result<Client> Load(const std::filesystem::path& path);

// Generic JSON, forbidden-key scan, strict decode, Validate; the first
// failing stage ends it.
Result<Client> Parse(std::string_view bytes);

// Dotted paths of the keys under `v` whose lower-cased name holds "private"
// or "secret", at any depth of nested objects (arrays are not entered),
// sorted in byte order. `prefix` is the path of `v`, empty at the top.
std::vector<std::string> forbiddenKeys(std::string_view prefix, const boost::json::value& v);

}  // namespace brelt::schema
