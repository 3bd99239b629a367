// Onboarding a new client: the installer bundle and its delivery.
//
// Bake packs one gzip tar holding the universal brelt executable, the
// client's profile, the service's environment file and, when a pin was taken,
// the client server's host key. Before any byte is written it checks the
// bundle's text for traces of private keys: the operator's signing key is the
// root of trust and must never reach a client. Deliver lays the bundle into a
// local mirror of the client server's web root, under a folder named by an
// unguessable token, readable by a web server.
//
// THREAD-SAFETY: stateless; callable from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "schema/client.h"

namespace brelt::onboard {

// The bundle's bytes. `binaryName` empty means "brelt"; any other must be a
// plain file name that no other entry has. `pinLines` may be empty (no
// "known_hosts" entry then). An environment value holding a control
// character (a line feed would add a variable line of its own) is refused,
// naming its variable.
Result<std::string> Bake(const schema::Client& client, std::string_view binary, std::string_view binaryName,
                         std::string_view pinLines, const std::map<std::string, std::string>& env);

// Writes web root / token / file name (folders made here 0755 whatever the
// umask, missing parents of the web root included; file 0644, through a
// ".tmp" file and a rename) and returns the link path "/token/name".
Result<std::string> Deliver(const std::filesystem::path& webRoot, std::string_view token, std::string_view fileName,
                            std::string_view bundle);

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> NewToken();

// Steps of Bake, exposed for tests.

// The profile as JSON indented by two spaces with a final line feed, after
// the encoded bytes passed the profile schema again.
Result<std::string> marshalClient(const schema::Client& client);
// Two comment lines, then KEY=value lines in byte order of the keys.
std::string renderEnv(const std::map<std::string, std::string>& env);
// The public signing key must be in `text`; no private-key marker may be.
Status assertNoPrivateMaterial(std::string_view text, std::string_view publicKey);
// Not empty, not "." or "..", no "/" or "\", no ".." anywhere.
bool safeSegment(std::string_view s);

}  // namespace brelt::onboard
