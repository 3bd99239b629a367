#include "schema/client.h"

#include <algorithm>
#include <exception>

#include <boost/json/object.hpp>
#include <boost/regex.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "platform/files.h"
#include "sshtools/sshtools.h"

namespace brelt::schema {
namespace {

const boost::regex& domainPattern() {
  static const boost::regex re(R"(^([a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?\.)+[a-zA-Z]{2,}$)");
  return re;
}

const boost::regex& uuidPattern() {
  static const boost::regex re(
      R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  return re;
}

// Whole-text match: regex_match leaves no room for Boost's multi-line
// reading of ^ and $ (a line feed inside the text cannot sneak through).
// Boost throws when a match grows too complex; such a text is no match.
bool matches(const std::string& s, const boost::regex& re) {
  try {
    return boost::regex_match(s, re);
  } catch (const std::exception&) {
    return false;
  }
}

bool blank(std::string_view s) { return strings::TrimUnicodeSpace(s).empty(); }

// Lower-cases the way a Unicode-aware reader would for the letters that can
// spell "private" or "secret": ASCII, plus the dotted capital I (U+0130),
// whose small form is a plain i.
std::string lowerKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '\xC4' && i + 1 < key.size() && key[i + 1] == '\xB0') {
      out += 'i';
      ++i;
      continue;
    }
    out += key[i];
  }
  return strings::ToLowerAscii(out);
}

void scan(std::string_view prefix, const boost::json::value& v, std::vector<std::string>& found) {
  const boost::json::object* obj = v.if_object();
  if (obj == nullptr) return;
  for (const auto& member : *obj) {
    std::string_view key(member.key().data(), member.key().size());
    std::string path = prefix.empty() ? std::string(key) : fmt::format("{}.{}", prefix, key);
    std::string lowered = lowerKey(key);
    if (lowered.find("private") != std::string::npos || lowered.find("secret") != std::string::npos) {
      found.push_back(path);
    }
    scan(path, member.value(), found);
  }
}

void requireText(std::vector<std::string>& problems, std::string_view value, std::string_view key) {
  if (blank(value)) problems.push_back(fmt::format("обязательное поле отсутствует: {}", key));
}

void requirePort(std::vector<std::string>& problems, int64_t port, std::string_view key) {
  if (port == 0) {
    problems.push_back(fmt::format("обязательное поле отсутствует: {}", key));
  } else if (port < 1 || port > 65535) {
    problems.push_back(fmt::format("поле {}: порт вне 1..65535: {}", key, port));
  }
}

// The logs server's host and user end up on ssh and scp command lines: one
// that the tools would read as an option, or that holds blanks or control
// characters, is refused here by the same rule the tools' callers apply, so
// that check-config refuses what serve would refuse.
void requireSafeDestination(std::vector<std::string>& problems, std::string_view key, const Status& checked,
                            std::string_view value) {
  if (!blank(value) && !checked.has_value()) {
    problems.push_back(fmt::format("поле {}: {}", key, checked.error().message()));
  }
}

Status decodeStrict(const boost::json::value& v, Client& c) {
  // A top-level null fills nothing, like a null anywhere else; Validate
  // then names every missing field.
  if (v.is_null()) return Ok();
  json::ObjectDecoder d(v, json::Mode::Strict);
  d.i64("schema_version", c.SchemaVersion)
      .str("client_id", c.ClientID)
      .object("brand", [&](json::ObjectDecoder& b) { b.str("name", c.Brand.Name).str("client_name", c.Brand.ClientName); })
      .str("domain", c.Domain)
      .object("server", [&](json::ObjectDecoder& s) { s.str("address", c.Server.Address).i64("port", c.Server.Port); })
      .object("keys",
              [&](json::ObjectDecoder& k) {
                k.str("vless_uuid", c.Keys.VlessUUID)
                    .str("reality_public_key", c.Keys.RealityPublicKey)
                    .str("reality_short_id", c.Keys.RealityShortID)
                    .str("update_signing_public_key", c.Keys.UpdateSigningPublicKey);
              })
      .object("logs_server",
              [&](json::ObjectDecoder& l) {
                l.str("host", c.LogsServer.Host).i64("port", c.LogsServer.Port).str("ssh_user", c.LogsServer.SSHUser);
              })
      .str("routing", c.Routing)
      .str("role", c.Role);
  return d.finish();
}

}  // namespace

std::vector<std::string> forbiddenKeys(std::string_view prefix, const boost::json::value& v) {
  std::vector<std::string> found;
  scan(prefix, v, found);
  std::sort(found.begin(), found.end());
  return found;
}

Status Client::Validate() const {
  std::vector<std::string> problems;
  if (SchemaVersion != 1) problems.push_back(fmt::format("поле schema_version: нужно {}, пришло {}", 1, SchemaVersion));
  requireText(problems, ClientID, "client_id");
  requireText(problems, Brand.Name, "brand.name");
  requireText(problems, Brand.ClientName, "brand.client_name");
  requireText(problems, Domain, "domain");
  if (!Domain.empty() && !matches(Domain, domainPattern())) {
    problems.push_back(fmt::format("поле domain: не похоже на домен: {}", strings::Quote(Domain)));
  }
  requireText(problems, Server.Address, "server.address");
  requirePort(problems, Server.Port, "server.port");
  requireText(problems, Keys.VlessUUID, "keys.vless_uuid");
  if (!Keys.VlessUUID.empty() && !matches(Keys.VlessUUID, uuidPattern())) {
    problems.push_back("поле keys.vless_uuid: не UUID");
  }
  requireText(problems, Keys.RealityPublicKey, "keys.reality_public_key");
  requireText(problems, Keys.RealityShortID, "keys.reality_short_id");
  requireText(problems, Keys.UpdateSigningPublicKey, "keys.update_signing_public_key");
  requireText(problems, LogsServer.Host, "logs_server.host");
  requireSafeDestination(problems, "logs_server.host", sshtools::CheckDestination("", LogsServer.Host),
                         LogsServer.Host);
  requirePort(problems, LogsServer.Port, "logs_server.port");
  requireText(problems, LogsServer.SSHUser, "logs_server.ssh_user");
  requireSafeDestination(problems, "logs_server.ssh_user", sshtools::CheckDestination(LogsServer.SSHUser, ""),
                         LogsServer.SSHUser);
  if (!Routing.empty() && Routing != "split" && Routing != "full") {
    problems.push_back(fmt::format("поле routing: должно быть \"split\" или \"full\", пришло {}", strings::Quote(Routing)));
  }
  if (!Role.empty() && Role != "canary" && Role != "fleet") {
    problems.push_back(fmt::format("поле role: должно быть \"canary\" или \"fleet\", пришло {}", strings::Quote(Role)));
  }
  if (problems.empty()) return Ok();
  // The command line prints an error as one line: the problems share it.
  return FailWrap("схема клиента не прошла проверку", Error(strings::Join(problems, "; ")));
}

std::string Client::RoutingMode() const { return Routing.empty() ? "full" : Routing; }

std::string Client::RoleValue() const { return Role.empty() ? "fleet" : Role; }

void Client::write(json::Writer& w) const {
  w.beginObject();
  w.member("schema_version", SchemaVersion).member("client_id", ClientID);
  w.key("brand").beginObject().member("name", Brand.Name).member("client_name", Brand.ClientName).endObject();
  w.member("domain", Domain);
  w.key("server").beginObject().member("address", Server.Address).member("port", Server.Port).endObject();
  w.key("keys")
      .beginObject()
      .member("vless_uuid", Keys.VlessUUID)
      .member("reality_public_key", Keys.RealityPublicKey)
      .member("reality_short_id", Keys.RealityShortID)
      .member("update_signing_public_key", Keys.UpdateSigningPublicKey)
      .endObject();
  w.key("logs_server")
      .beginObject()
      .member("host", LogsServer.Host)
      .member("port", LogsServer.Port)
      .member("ssh_user", LogsServer.SSHUser)
      .endObject();
  if (!Routing.empty()) w.member("routing", Routing);
  if (!Role.empty()) w.member("role", Role);
  w.endObject();
}

Result<Client> Load(const std::filesystem::path& path) {
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string bytes, platform::ReadFile(path), "схема клиента");
  return Parse(bytes);
}

Result<Client> Parse(std::string_view bytes) {
  // A repeated name would let one reading pass the forbidden-key scan and
  // another be used; the profile is refused before either is looked at.
  Result<boost::json::value> parsed = json::Parse(bytes, json::Names::Unique);
  if (!parsed.has_value()) {
    if (parsed.error().is(json::ErrRepeatedName)) return FailWrap("схема клиента", parsed.error());
    return FailWrap("схема клиента: не JSON", parsed.error());
  }
  const boost::json::value& doc = *parsed;
  std::vector<std::string> forbidden = forbiddenKeys("", doc);
  if (!forbidden.empty()) {
    return Failf("схема клиента: запрещённое поле (секретов подписи тут быть не должно): {}",
                 strings::Join(forbidden, ", "));
  }
  Client c;
  BRELT_TRY_WRAP(decodeStrict(doc, c), "схема клиента");
  BRELT_TRY(c.Validate());
  return c;
}

}  // namespace brelt::schema
