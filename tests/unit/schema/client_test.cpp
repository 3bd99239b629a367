/*
 * Feeds client profiles through parsing, validation, writing and loading, and compares the error
 * texts with the expected ones. Most tests start from one valid document, change a single thing
 * and look at the outcome. The cases follow the stages a text goes through: it must be one JSON
 * value, without repeated names, without forbidden keys, with known fields of the right types, and
 * finally with acceptable values. Validation is also called directly on a changed structure, which
 * reaches its rules without going through JSON.
 */
#include "schema/client.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/paths.h"
#include "support/support.h"

namespace brelt::schema {
namespace {

using ::brelt::testing::IsOk;

namespace bj = boost::json;

// A valid profile; tests change one thing in it.
bj::object validDoc() {
  // Parsed anew on each call, so a test may change its copy freely. The optional routing and role
  // are left out on purpose, as some tests rely on their absence.
  return bj::parse(R"({
    "schema_version": 1,
    "client_id": "c1",
    "brand": {"name": "Corvanta", "client_name": "Анна"},
    "domain": "vpn.example.com",
    "server": {"address": "203.0.113.5", "port": 443},
    "keys": {
      "vless_uuid": "8f3c2a6e-5b1d-4e7a-9c0f-2d4b6a8e1f35",
      "reality_public_key": "pubkey",
      "reality_short_id": "6ba85179e30d4fc2",
      "update_signing_public_key": "CZiY8yWM2D3zwjGQCRwVx6+2q7x6dtUelgvWu3jJ7KI="
    },
    "logs_server": {"host": "logs.example.com", "port": 22, "ssh_user": "brelt"}
  })")
      .as_object();
}

// Turns the object back into text, so the tests enter through the same parser that takes profile
// text.
Result<Client> parseDoc(const bj::object& doc) { return Parse(bj::serialize(doc)); }

// Success gives a marker text that matches no expected message, so a profile accepted by mistake
// fails the comparison without reading an error that is not there.
std::string errorOf(const Result<Client>& r) {
  if (r.has_value()) return "<нет ошибки>";
  return r.error().message();
}

// The two prefixes tell the stages apart: this one belongs to the key scan before decoding, the
// next one to validation of a decoded profile. What follows them is the list of keys or problems.
const std::string kForbidden = "схема клиента: запрещённое поле (секретов подписи тут быть не должно): ";
const std::string kInvalid = "схема клиента не прошла проверку: ";

TEST(ClientParseTest, ValidProfileFillsEveryField) {
  bj::object doc = validDoc();
  // The base document has neither field, so both are added here to have every field filled.
  doc["routing"] = "split";
  doc["role"] = "canary";
  auto r = parseDoc(doc);
  ASSERT_THAT(r, IsOk());
  const Client& c = *r;
  EXPECT_EQ(c.SchemaVersion, 1);
  EXPECT_EQ(c.ClientID, "c1");
  EXPECT_EQ(c.Brand.Name, "Corvanta");
  EXPECT_EQ(c.Brand.ClientName, "Анна");
  EXPECT_EQ(c.Domain, "vpn.example.com");
  EXPECT_EQ(c.Server.Address, "203.0.113.5");
  EXPECT_EQ(c.Server.Port, 443);
  EXPECT_EQ(c.Keys.VlessUUID, "8f3c2a6e-5b1d-4e7a-9c0f-2d4b6a8e1f35");
  EXPECT_EQ(c.Keys.RealityPublicKey, "pubkey");
  EXPECT_EQ(c.Keys.RealityShortID, "6ba85179e30d4fc2");
  EXPECT_EQ(c.Keys.UpdateSigningPublicKey, "CZiY8yWM2D3zwjGQCRwVx6+2q7x6dtUelgvWu3jJ7KI=");
  EXPECT_EQ(c.LogsServer.Host, "logs.example.com");
  EXPECT_EQ(c.LogsServer.Port, 22);
  EXPECT_EQ(c.LogsServer.SSHUser, "brelt");
  EXPECT_EQ(c.RoutingMode(), "split");
  EXPECT_EQ(c.RoleValue(), "canary");
}

// The stored fields stay empty and the defaults come from the accessors. That difference lets the
// writer leave out what was not given.
TEST(ClientParseTest, AbsentRoutingAndRoleTakeTheirDefaults) {
  auto r = parseDoc(validDoc());
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Routing, "");
  EXPECT_EQ(r->RoutingMode(), "full");
  EXPECT_EQ(r->Role, "");
  EXPECT_EQ(r->RoleValue(), "fleet");
}

TEST(ClientParseTest, KeyCaseIsIgnored) {
  bj::object doc = validDoc();
  // The usual spelling has to go first. With both present, the text would be refused for a
  // repeated name.
  doc.erase("client_id");
  doc["Client_ID"] = "c2";
  auto r = parseDoc(doc);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->ClientID, "c2");
}

TEST(ClientParseTest, TextThatIsNotOneJsonValueIsRefused) {
  // The list covers no value at all, an unfinished one, plain text, a second value after the first
  // and stray characters at the end.
  for (const char* text : {"", "   \n", "{", "client_id: c1", "{} {}", "{\"a\":1}x"}) {
    auto r = Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().message().starts_with("схема клиента: не JSON: ")) << text << " → " << errorOf(r);
  }
}

// A profile has one reading: with a repeated name, the forbidden-key scan
// and the decoder could each see another one.
TEST(ClientParseTest, RepeatedNamesAreRefused) {
  const std::string valid = bj::serialize(validDoc());
  // Text that opens an object, adds a member and a comma and then continues with this body is one
  // object with an extra first member. A repeated name cannot be built through the object type,
  // which holds one value per key.
  const std::string body = valid.substr(1);  // after the opening brace
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"forbidden key in an earlier keys object",
       R"({"keys":{"update_signing_private_key":"c2VjcmV0"},)" + body,
       "схема клиента: поле \"keys\" указано больше одного раза"},
      {"repeated field inside keys",
       R"({"brand":{"name":"A","name":"B","client_name":"C"},)" + body.substr(body.find("\"domain\"")),
       "схема клиента: поле \"brand.name\" указано больше одного раза"},
      {"same field in another letter case",
       R"({"Client_ID":"c2",)" + body,
       "схема клиента: поле \"client_id\" указано больше одного раза"},
  };
  // The brand row continues from the domain field, which drops the valid brand so that the
  // repeated name lies inside the object. It also drops the fields before it, but repetition is
  // reported before missing fields. In the first row the forbidden key sits in the earlier object,
  // and the repetition is still what gets reported.
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().is(json::ErrRepeatedName)) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

// The profiles here also contain unknown fields, which the decoder would refuse. Getting the
// forbidden-key message instead shows that the scan runs first.
TEST(ClientParseTest, ForbiddenKeysAreNamedByPathBeforeAnyDecoding) {
  struct Case {
    const char* name;
    std::function<void(bj::object&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"signing private key in keys",
       [](bj::object& d) { d["keys"].as_object()["update_signing_private_key"] = "seed"; },
       "keys.update_signing_private_key"},
      {"two keys sorted in byte order",
       [](bj::object& d) {
         d["keys"].as_object()["privateKey"] = "x";
         d["SigningSecret"] = "y";
       },
       "SigningSecret, keys.privateKey"},
      {"deep nesting keeps the written case",
       [](bj::object& d) { d["extra"] = bj::parse(R"({"a": {"B": {"my_SECRET": 1}}})"); },
       "extra.a.B.my_SECRET"},
      {"a forbidden key's own value is scanned too",
       [](bj::object& d) { d["private_seed"] = bj::parse(R"({"secret": "z"})"); },
       "private_seed, private_seed.secret"},
      {"dotted capital I lowers to i", [](bj::object& d) { d["PR\u0130VATE"] = "x"; }, "PR\u0130VATE"},
  };
  for (const Case& c : cases) {
    // A new document for each case, so that one change does not leak into the next.
    bj::object doc = validDoc();
    c.change(doc);
    EXPECT_EQ(errorOf(parseDoc(doc)), kForbidden + c.want) << c.name;
  }
}

TEST(ClientParseTest, ForbiddenKeyInsideAnArrayIsLeftToTheStrictDecode) {
  bj::object doc = validDoc();
  doc["devices"] = bj::parse(R"([{"private_key": "x"}])");
  // Calls the scan directly to show that it does not descend into arrays. The profile is refused
  // all the same, because the decoder does not know the devices field.
  EXPECT_TRUE(forbiddenKeys("", doc).empty());
  std::string msg = errorOf(parseDoc(doc));
  EXPECT_TRUE(msg.starts_with("схема клиента: ")) << msg;
  // The message must come from the decoder: it names the unknown field and says nothing of
  // forbidden keys.
  EXPECT_EQ(msg.find("запрещённое поле"), std::string::npos) << msg;
  EXPECT_NE(msg.find("devices"), std::string::npos) << msg;
}

TEST(ClientParseTest, StrictDecodeRefusesUnknownKeysAndWrongTypes) {
  struct Case {
    const char* name;
    std::function<void(bj::object&)> change;
    const char* key;  // named by the decoder's message
  };
  // Unknown names and wrong types are both refused, also in nested objects, and the message gives
  // the dotted path. Numbers are not converted: text holding digits is no port, and neither is
  // 22.5.
  const Case cases[] = {
      {"harmless extra key", [](bj::object& d) { d["comment"] = "привет"; }, "comment"},
      {"extra nested key", [](bj::object& d) { d["server"].as_object()["proto"] = "tcp"; }, "server.proto"},
      {"port as text", [](bj::object& d) { d["server"].as_object()["port"] = "443"; }, "server.port"},
      {"fractional port", [](bj::object& d) { d["logs_server"].as_object()["port"] = 22.5; }, "logs_server.port"},
      {"brand as text", [](bj::object& d) { d["brand"] = "Corvanta"; }, "brand"},
  };
  for (const Case& c : cases) {
    bj::object doc = validDoc();
    c.change(doc);
    std::string msg = errorOf(parseDoc(doc));
    EXPECT_TRUE(msg.starts_with("схема клиента: ")) << c.name << ": " << msg;
    EXPECT_FALSE(msg.starts_with(kInvalid)) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.key), std::string::npos) << c.name << ": " << msg;
  }
  // An array is valid JSON but not a profile, so it fails in decoding and not as bad JSON.
  auto array = Parse("[]");
  EXPECT_TRUE(errorOf(array).starts_with("схема клиента: ")) << errorOf(array);
}

TEST(ClientValidateTest, EveryProblemIsReportedInCheckOrder) {
  bj::object doc = validDoc();
  doc.erase("client_id");
  doc.erase("domain");
  // 70000 decodes as an integer, so it reaches the range rule instead of failing as a wrong type.
  doc["server"].as_object()["port"] = 70000;
  // Problems are gathered and joined with semicolons, in the order of the checks and not of the
  // edits above. Stopping at the first one would lose the other two.
  EXPECT_EQ(errorOf(parseDoc(doc)), kInvalid +
                                        "обязательное поле отсутствует: client_id; "
                                        "обязательное поле отсутствует: domain; "
                                        "поле server.port: порт вне 1..65535: 70000");
}

// A null document decodes to a profile with empty and zero fields, so it fails in validation and
// shows the whole list of required fields. A port of 0 counts as missing, not as out of range, and
// an empty domain is reported once, as missing. Routing and role do not appear because they are
// optional.
TEST(ClientValidateTest, NullDocumentListsEveryRule) {
  EXPECT_EQ(errorOf(Parse("null")), kInvalid +
                                        "поле schema_version: нужно 1, пришло 0; "
                                        "обязательное поле отсутствует: client_id; "
                                        "обязательное поле отсутствует: brand.name; "
                                        "обязательное поле отсутствует: brand.client_name; "
                                        "обязательное поле отсутствует: domain; "
                                        "обязательное поле отсутствует: server.address; "
                                        "обязательное поле отсутствует: server.port; "
                                        "обязательное поле отсутствует: keys.vless_uuid; "
                                        "обязательное поле отсутствует: keys.reality_public_key; "
                                        "обязательное поле отсутствует: keys.reality_short_id; "
                                        "обязательное поле отсутствует: keys.update_signing_public_key; "
                                        "обязательное поле отсутствует: logs_server.host; "
                                        "обязательное поле отсутствует: logs_server.port; "
                                        "обязательное поле отсутствует: logs_server.ssh_user");
}

// Changes the decoded structure and calls Validate directly, so that a case is judged by the
// validation rules alone.
TEST(ClientValidateTest, SingleFieldRules) {
  struct Case {
    const char* name;
    std::function<void(Client&)> change;
    std::string want;  // empty: valid
  };
  // For ports, 0 is missing, -1 and 65536 are out of range and 65535 is the last good value. Text
  // made of blanks, Unicode ones included, counts as missing; where a field also has a format
  // rule, both problems are listed, as with the three-blank domain. Names are compared exactly:
  // "Split" is refused though "split" is valid. Quoted values are escaped, so a tab shows as a
  // backslash and a t.
  const Case cases[] = {
      {"schema version 2", [](Client& c) { c.SchemaVersion = 2; }, "поле schema_version: нужно 1, пришло 2"},
      {"domain of three blanks", [](Client& c) { c.Domain = "   "; },
       "обязательное поле отсутствует: domain; поле domain: не похоже на домен: \"   \""},
      {"client id of Unicode blanks", [](Client& c) { c.ClientID = "\u00a0\u3000"; },
       "обязательное поле отсутствует: client_id"},
      {"server port -1", [](Client& c) { c.Server.Port = -1; }, "поле server.port: порт вне 1..65535: -1"},
      {"server port 65536", [](Client& c) { c.Server.Port = 65536; }, "поле server.port: порт вне 1..65535: 65536"},
      {"server port 65535", [](Client& c) { c.Server.Port = 65535; }, ""},
      {"logs port 0", [](Client& c) { c.LogsServer.Port = 0; }, "обязательное поле отсутствует: logs_server.port"},
      {"logs port -22", [](Client& c) { c.LogsServer.Port = -22; }, "поле logs_server.port: порт вне 1..65535: -22"},
      {"upper-case uuid", [](Client& c) { c.Keys.VlessUUID = "8F3C2A6E-5B1D-4E7A-9C0F-2D4B6A8E1F35"; }, ""},
      {"uuid in braces", [](Client& c) { c.Keys.VlessUUID = "{8f3c2a6e-5b1d-4e7a-9c0f-2d4b6a8e1f35}"; },
       "поле keys.vless_uuid: не UUID"},
      {"uuid with a line after it", [](Client& c) { c.Keys.VlessUUID.append("\nx"); }, "поле keys.vless_uuid: не UUID"},
      {"uuid of blanks", [](Client& c) { c.Keys.VlessUUID = std::string(" "); },
       "обязательное поле отсутствует: keys.vless_uuid; поле keys.vless_uuid: не UUID"},
      {"ssh user blank", [](Client& c) { c.LogsServer.SSHUser = std::string("\t"); },
       "обязательное поле отсутствует: logs_server.ssh_user"},
      // What ssh would read as an option, or split at a blank, never reaches
      // its command line: refused here as the service would refuse it.
      {"ssh user like an option", [](Client& c) { c.LogsServer.SSHUser = "-oProxyCommand=sh"; },
       "поле logs_server.ssh_user: недопустимое имя пользователя \"-oProxyCommand=sh\""},
      {"host like an option", [](Client& c) { c.LogsServer.Host = "-oProxyCommand=sh"; },
       "поле logs_server.host: недопустимое имя сервера \"-oProxyCommand=sh\""},
      {"host with a blank inside", [](Client& c) { c.LogsServer.Host = "logs.example.com x"; },
       "поле logs_server.host: недопустимое имя сервера \"logs.example.com x\""},
      {"both", [](Client& c) { c.LogsServer.Host = "-h"; c.LogsServer.SSHUser = "-u"; },
       "поле logs_server.host: недопустимое имя сервера \"-h\"; "
       "поле logs_server.ssh_user: недопустимое имя пользователя \"-u\""},
      {"a dash inside is fine", [](Client& c) { c.LogsServer.Host = "logs-1.example.com"; c.LogsServer.SSHUser = "a-b"; },
       ""},
      {"routing Split", [](Client& c) { c.Routing = "Split"; },
       "поле routing: должно быть \"split\" или \"full\", пришло \"Split\""},
      {"routing full", [](Client& c) { c.Routing = "full"; }, ""},
      {"role beta with a tab", [](Client& c) { c.Role = "beta\t"; },
       "поле role: должно быть \"canary\" или \"fleet\", пришло \"beta\\t\""},
      {"role fleet", [](Client& c) { c.Role = "fleet"; }, ""},
  };
  // Parsed once; the loop works on copies, so the base stays valid for each case.
  auto base = parseDoc(validDoc());
  ASSERT_THAT(base, IsOk());
  for (const Case& c : cases) {
    Client client = *base;
    c.change(client);
    auto st = client.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      // Ends the test here on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), kInvalid + c.want) << c.name;
    }
  }
}

TEST(ClientValidateTest, DomainForms) {
  struct Case {
    const char* domain;
    bool ok;
  };
  // A domain needs at least two labels, and a label may not be empty or begin or end with a dash.
  // The last one may not be a single letter or contain digits, as in the refused rows, which also
  // rules out a numeric address. The whole string has to match, so a newline at the end is refused
  // too, a case that a pattern ending in a dollar sign can let through.
  const Case cases[] = {
      {"vpn.example.com", true},   {"example.ru", true},      {"a-b.c-d.org", true},
      {"xn--80ak6aa92e.com", true}, {"EXAMPLE.COM", true},     {"localhost", false},
      {"example.c", false},        {"example.c0m", false},    {"example.123", false},
      {"-a.com", false},           {"a-.com", false},         {"a..com", false},
      {".example.com", false},     {"example.com.", false},   {"ex ample.com", false},
      {"пример.рф", false},        {"example.com\n", false},  {"example.com\nevil", false},
      {"a_b.com", false},          {"192.168.0.1", false},
  };
  auto base = parseDoc(validDoc());
  ASSERT_THAT(base, IsOk());
  for (const Case& c : cases) {
    Client client = *base;
    client.Domain = c.domain;
    auto st = client.Validate();
    EXPECT_EQ(st.has_value(), c.ok) << c.domain;
    if (!c.ok && !st.has_value()) {
      // Looks for the start of the message only, because the quoted value after it may be escaped
      // and then differ from the table.
      EXPECT_NE(st.error().message().find("поле domain: не похоже на домен: \""), std::string::npos);
    }
  }
}

TEST(ClientWriteTest, WritesKeysInDocumentOrderAndLeavesOutEmptyOptionals) {
  auto base = parseDoc(validDoc());
  ASSERT_THAT(base, IsOk());
  // Compares the whole text, so a change in the order of the fields, in their names or in the
  // compact form shows up. The empty routing and role must not appear at all.
  EXPECT_EQ(json::Encode(*base),
            "{\"schema_version\":1,\"client_id\":\"c1\",\"brand\":{\"name\":\"Corvanta\",\"client_name\":\"Анна\"},"
            "\"domain\":\"vpn.example.com\",\"server\":{\"address\":\"203.0.113.5\",\"port\":443},"
            "\"keys\":{\"vless_uuid\":\"8f3c2a6e-5b1d-4e7a-9c0f-2d4b6a8e1f35\",\"reality_public_key\":\"pubkey\","
            "\"reality_short_id\":\"6ba85179e30d4fc2\","
            "\"update_signing_public_key\":\"CZiY8yWM2D3zwjGQCRwVx6+2q7x6dtUelgvWu3jJ7KI=\"},"
            "\"logs_server\":{\"host\":\"logs.example.com\",\"port\":22,\"ssh_user\":\"brelt\"}}");

  Client withOptionals = *base;
  withOptionals.Routing = "split";
  withOptionals.Role = "canary";
  std::string text = json::Encode(withOptionals, json::Style::Indented);
  // The two optional fields come last, in this order, with two blanks of indentation and no
  // newline after the closing brace.
  EXPECT_TRUE(text.ends_with("\"routing\": \"split\",\n  \"role\": \"canary\"\n}")) << text;
  auto again = Parse(text);
  ASSERT_THAT(again, IsOk());
  // The second reading is compared through its encoded text, which covers all the written fields
  // at once.
  EXPECT_EQ(json::Encode(*again), json::Encode(withOptionals));
}

// Gives each loading test a temporary folder of its own, so files of the same name cannot collide.
class ClientLoadTest : public ::testing::Test {
 protected:
  ::brelt::testing::TempDir dir_;
};

TEST_F(ClientLoadTest, MissingFileNamesTheFileAfterThePrefix) {
  // The non-ASCII name also checks that the path conversion and the message keep it readable.
  std::filesystem::path missing = dir_.path() / platform::Utf8ToPath("нет-такого.json");
  auto r = Load(missing);
  std::string msg = errorOf(r);
  EXPECT_TRUE(msg.starts_with("схема клиента: ")) << msg;
  // A file that cannot be read must not be reported as bad JSON; the two failures need different
  // remedies.
  EXPECT_EQ(msg.find("не JSON"), std::string::npos) << msg;
  EXPECT_NE(msg.find("нет-такого.json"), std::string::npos) << msg;
}

TEST_F(ClientLoadTest, EmptyFileIsNotJson) {
  std::filesystem::path p = dir_.path() / "client.json";
  // Opening for writing creates the file, and closing it at once leaves it empty. It exists, so
  // the failure comes from the parser and not from reading.
  std::ofstream(p).close();
  EXPECT_TRUE(errorOf(Load(p)).starts_with("схема клиента: не JSON: ")) << errorOf(Load(p));
}

TEST_F(ClientLoadTest, ShippedExampleIsValid) {
  std::string src = platform::GetEnv("BRELT_SOURCE_DIR");
  // The variable must name the source folder when the tests run. Without it the test fails instead
  // of being skipped, so an unchecked example is noticed.
  ASSERT_FALSE(src.empty()) << "BRELT_SOURCE_DIR не задан";
  auto r = Load(platform::Utf8ToPath(src) / "examples" / "client.json");
  // Ties the example to the rules above: a stricter rule or a new required field fails here until
  // the example is updated.
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->SchemaVersion, 1);
}

}  // namespace
}  // namespace brelt::schema
