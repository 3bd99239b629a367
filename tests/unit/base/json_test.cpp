/*
 * Checks JSON quoting, the chained Writer, the parser and the decoder that fills structs, mostly
 * by comparing exact text and exact messages. Text goes through Parse into a boost::json::value,
 * which Writer::value prints back or an ObjectDecoder copies field by field into a struct. Decoder
 * calls are chained and do not report by themselves: the first problem is kept, later calls do
 * nothing, and finish returns the outcome. A missing or null field leaves its target alone, so the
 * fixtures start with recognisable values instead of empty ones.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace brelt::json {
namespace {

// Also serves the parser and decoder tables below, where want is an error message or the path of a
// field.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(JsonQuoteTest, EscapesExactlyTheListedCharacters) {
  // Besides what JSON requires, <, >, & and U+2028/9 are escaped, while the slash, the single
  // quote and byte 0x7f pass unchanged. The control-character row passes an explicit length
  // because a plain literal would end at its leading zero byte.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain /text/ 'single' \x7f", "\"plain /text/ 'single' \x7f\""},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"привет, мир", R"("привет, мир")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours of U+2028/9 stay
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is valid text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(JsonQuoteTest, EachInvalidByteBecomesReplacementEscape) {
  const QuoteCase cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                             // cut two-byte sequence
      {"\xe2\x80", R"("\ufffd\ufffd")"},                     // cut three-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                     // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},           // overlong three-byte
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"}, // overlong four-byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},           // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // above U+10FFFF
      {"\x80я\xbf", R"("\ufffdя\ufffd")"},                   // stray continuation bytes
      {"\xd0<", R"("\ufffd\u003c")"},                        // lead byte then ASCII
  };
  for (const auto& c : cases) {
    // The label shows want because the input is not valid UTF-8.
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// One sequence of calls drives both styles, so the two expected texts differ only in layout. Each
// key is followed by exactly one value or one begin/end pair. Commas, line breaks and indentation
// come from the writer's own state; the caller supplies none.
void writeSample(Writer& w) {
  w.beginObject()
      .member("a", int64_t{-1})
      .key("b")
      .beginArray()
      .integer(1)
      .string("x")
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .endArray()
      .key("c")
      .beginObject()
      .member("d", true)
      .key("e")
      .null()
      .endObject()
      .endObject();
}

TEST(JsonWriterTest, CompactAndIndentedForms) {
  Writer compact;
  writeSample(compact);
  EXPECT_EQ(compact.str(), R"({"a":-1,"b":[1,"x",{},[]],"c":{"d":true,"e":null}})");

  Writer indented(Style::Indented);
  writeSample(indented);
  // Two spaces for each level and one after the colon. Empty containers stay closed on one line
  // even here, and no line break follows the last brace.
  EXPECT_EQ(indented.str(),
            "{\n"
            "  \"a\": -1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": true,\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
}

TEST(JsonWriterTest, EmptyContainersAtTopLevel) {
  for (Style style : {Style::Compact, Style::Indented}) {
    // str() is compared inside the same full expression, while the temporary Writer that the chain
    // refers to is still alive.
    EXPECT_EQ(Writer(style).beginObject().endObject().str(), "{}");
    EXPECT_EQ(Writer(style).beginArray().endArray().str(), "[]");
  }
}

TEST(JsonWriterTest, MapMembersInByteOrderAndListMembers) {
  // std::string orders by unsigned byte value: Z is 0x5a, a is 0x61, and я starts with 0xd1, so it
  // comes last. The list below keeps its own order, y before x.
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}, {"Z", "0"}, {"я", "<"}};
  std::vector<std::string> list{"y", "x"};
  Writer w;
  w.beginObject().member("m", m).member("l", list).member("e", std::vector<std::string>{}).endObject();
  EXPECT_EQ(w.str(), R"({"m":{"Z":"0","a":"1","b":"2","я":"\u003c"},"l":["y","x"],"e":[]})");
}

TEST(JsonWriterTest, KeysAreEscapedLikeStrings) {
  Writer w;
  w.beginObject().member("a<\"\n", "v").endObject();
  EXPECT_EQ(w.str(), R"({"a\u003c\"\n":"v"})");
}

TEST(JsonWriterTest, BoostValuesKeepMemberOrderAndNumberForms) {
  // Members must come out as z, a, m, the order of the text and not the alphabet. Integers up to
  // the unsigned 64-bit maximum stay exact. A floating number with a whole value loses its
  // fraction, so 100.0 becomes 100. The exponent form starts at 1e21 and below 0.000001: 1e20 is
  // written out in full, and 1e-7 is not.
  auto v = Parse(R"({"z": 1, "a": [1.5, 100.0, 18446744073709551615, -9223372036854775808,
                      1e21, 1e20, 1e-7, 0.000001, 0.1, true, null, "\u2028<"], "m": {}})");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  Writer w;
  w.value(*v);
  EXPECT_EQ(w.str(),
            R"({"z":1,"a":[1.5,100,18446744073709551615,-9223372036854775808,)"
            R"(1e+21,100000000000000000000,1e-7,0.000001,0.1,true,null,"\u2028\u003c"],"m":{}})");

  Writer indented(Style::Indented);
  // boost::json reads a braced list made of name and value pairs as an object, so this is an
  // object with the single member k.
  indented.value(boost::json::value{{"k", boost::json::array{1, "s"}}});
  EXPECT_EQ(indented.str(), "{\n  \"k\": [\n    1,\n    \"s\"\n  ]\n}");
}

// write is the only hook this type offers to Encode, so the order of the calls inside it is the
// order of the fields in the output. It writes one complete object, leaving nothing open for
// Encode to close.
struct Record {
  int64_t version = 0;
  std::string name;
  void write(Writer& w) const { w.beginObject().member("version", version).member("name", name).endObject(); }
};

TEST(JsonWriterTest, EncodeUsesTheRecordsFieldOrder) {
  EXPECT_EQ(Encode(Record{2, "a&b"}), R"({"version":2,"name":"a\u0026b"})");
  EXPECT_EQ(Encode(Record{2, "x"}, Style::Indented), "{\n  \"version\": 2,\n  \"name\": \"x\"\n}");
}

// ---- Parse ----

TEST(JsonParseTest, OneValueWithSurroundingWhiteSpace) {
  auto v = Parse(" \t\r\n{\"a\": [1, \"я\"]}\n ");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->at("a").at(1).as_string(), "я");
  auto n = Parse("42");
  ASSERT_TRUE(n.has_value());
  // Boost stores an integer literal that fits as int64; as_int64 would fail on a value held as
  // another kind.
  EXPECT_EQ(n->as_int64(), 42);
}

TEST(JsonParseTest, RefusesEverythingElse) {
  // Positions are byte offsets from zero. In the third row the first object fills bytes 0 to 6 and
  // a space sits at 7, so the extra text starts at 8. Text cut short reports its length, 6 for
  // {"a":1. A misspelt literal is reported at its first letter. Comments and trailing commas are
  // refused, and so are bytes that are not UTF-8.
  const QuoteCase cases[] = {
      {"", "пустой текст вместо JSON"},
      {" \n\t", "пустой текст вместо JSON"},
      {R"({"a":1} {"b":2})", "синтаксическая ошибка JSON в позиции 8: лишний текст после значения"},
      {"1 2", "синтаксическая ошибка JSON в позиции 2: лишний текст после значения"},
      {R"({"a":1)", "синтаксическая ошибка JSON в позиции 6: неожиданный конец текста"},
      {R"({"a":tru})", "синтаксическая ошибка JSON в позиции 5"},
      {R"({"a":1,})", "синтаксическая ошибка JSON в позиции 7"},
      {"{'a':1}", "синтаксическая ошибка JSON в позиции 1"},
      {"[1] // comment", "синтаксическая ошибка JSON в позиции 4: лишний текст после значения"},
      {"\"\xff\"", "синтаксическая ошибка JSON в позиции 1"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
}

TEST(JsonParseTest, RefusesDeepNesting) {
  // The brackets balance, so depth is the only possible reason for the refusal.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().message().find("слишком глубокая вложенность"), std::string::npos);
}

TEST(JsonParseTest, UniqueNamesRefusesANameGivenTwiceWithItsPath) {
  // want is the path alone; the message around it is built below. Names are joined by dots and
  // array elements counted from zero, so a.b[1][0].d is the first element of the second inner
  // array. A root array starts the path with its bracket, as in [2].x. The repeated keys objects
  // hold different members, yet the outer name is still reported.
  const QuoteCase cases[] = {
      {R"({"a":1,"a":1})", "a"},
      {R"({"keys":{"private_key":"x"},"keys":{"vless_uuid":"u"}})", "keys"},
      {R"({"o":{"p":1,"q":[],"p":{}}})", "o.p"},
      {R"({"l":[{"a":1},{"b":1,"c":2,"b":2}]})", "l[1].b"},
      {R"([1,[2],{"x":null,"x":null}])", "[2].x"},
      {R"({"a":{"b":[[{"c":1}],[{"d":1,"d":2}]]}})", "a.b[1][0].d"},
      // Equal after unescaping.
      {R"({"a":1,"a":2})", "a"},
      {R"({"я":1,"я":2})", "я"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in, Names::Unique);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_TRUE(v.error().is(ErrRepeatedName)) << c.in;
    EXPECT_EQ(v.error().message(), "поле \"" + c.want + "\" указано больше одного раза") << c.in;
    // Without the option the last of equal names is kept, as before.
    EXPECT_TRUE(Parse(c.in).has_value()) << c.in;
  }
}

TEST(JsonParseTest, UniqueNamesAcceptsNamesThatOnlyLookAlike) {
  // Names are compared within one object and with regard to case. a and A may therefore stand
  // together here, although the decoder below refuses two spellings of one field it reads.
  for (const char* text : {R"({"a":1,"A":2})", R"({"o":{"a":1},"p":{"a":1},"a":[{"a":1},{"a":2}]})",
                           R"({"a":"a","b":{"a":"a"}})", R"([{"a":1},{"a":1}])", "{}", "[]", "\"a\""}) {
    auto v = Parse(text, Names::Unique);
    EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  }
  // Syntax errors keep their own messages.
  auto bad = Parse(R"({"a":1,"a":)", Names::Unique);
  // This text both repeats a name and stops short; the syntax error must win, so callers can rely
  // on ErrRepeatedName meaning well-formed JSON up to that rule.
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().is(ErrRepeatedName));
}

// ---- ObjectDecoder ----

struct Server {
  std::string address;
  int64_t port = 0;
};

// The initial values differ from what an empty or zeroed field would hold, so a test can tell an
// untouched target from one that was cleared.
struct Profile {
  std::string clientId = "старый";
  int64_t version = 7;
  bool enabled = true;
  std::vector<std::string> tags{"t"};
  std::map<std::string, std::string> labels{{"k", "v"}};
  Server server{"old.example", 22};
};

// Parse runs without Names::Unique, so a name repeated with the same spelling is not refused here.
// The nested object gets its own decoder through the callback, and problems found there come back
// from the outer finish with "server." in front of the field.
Status decodeProfile(std::string_view text, Mode mode, Profile& p) {
  auto v = Parse(text);
  if (!v.has_value()) return Fail(v.error());
  ObjectDecoder d(*v, mode);
  d.str("client_id", p.clientId)
      .i64("schema_version", p.version)
      .boolean("enabled", p.enabled)
      .strList("tags", p.tags)
      .strMap("labels", p.labels)
      .object("server", [&](ObjectDecoder& s) { s.str("address", p.server.address).i64("port", p.server.port); });
  return d.finish();
}

TEST(JsonDecoderTest, FillsEveryKind) {
  Profile p;
  auto st = decodeProfile(R"({"client_id": "c1", "schema_version": -3, "enabled": false, "tags": ["a", "b"],
      "labels": {"x": "1", "y": null}, "server": {"address": "vpn.example", "port": 443}})",
                          Mode::Strict, p);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.clientId, "c1");
  EXPECT_EQ(p.version, -3);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b"}));
  // A null inside a map becomes an empty string, unlike a null field, which leaves its target
  // alone. The starting entries "t" and "k" are gone, so lists and maps are replaced and not
  // merged.
  EXPECT_EQ(p.labels, (std::map<std::string, std::string>{{"x", "1"}, {"y", ""}}));
  EXPECT_EQ(p.server.address, "vpn.example");
  EXPECT_EQ(p.server.port, 443);
}

TEST(JsonDecoderTest, NullAndMissingLeaveTargets) {
  for (Mode mode : {Mode::Strict, Mode::Lenient}) {
    Profile p;
    auto st = decodeProfile(R"({"client_id": null, "schema_version": null, "enabled": null, "tags": null,
        "labels": null, "server": null})",
                            mode, p);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // A second, undecoded Profile supplies the expected values, so the defaults are stated in one
    // place only.
    Profile fresh;
    EXPECT_EQ(p.clientId, fresh.clientId);
    EXPECT_EQ(p.version, fresh.version);
    EXPECT_EQ(p.enabled, fresh.enabled);
    EXPECT_EQ(p.tags, fresh.tags);
    EXPECT_EQ(p.labels, fresh.labels);
    EXPECT_EQ(p.server.address, fresh.server.address);

    Profile q;
    // An empty object is not null, yet it has the same effect: no field inside is found, so port
    // keeps 22.
    ASSERT_TRUE(decodeProfile(R"({"server": {}})", mode, q).has_value());
    EXPECT_EQ(q.server.port, 22);
    EXPECT_EQ(q.clientId, "старый");
  }
}

TEST(JsonDecoderTest, StrictRefusesUnknownKeysWithTheirPath) {
  // In the last row Port matches port despite its case, so proto is the field reported, and its
  // null value does not excuse it.
  const QuoteCase cases[] = {
      {R"({"client_id": "c", "comment": "x"})", R"(неизвестное поле "comment")"},
      {R"({"server": {"address": "a", "extra": 1}})", R"(неизвестное поле "server.extra")"},
      {R"({"server": {"Port": 1, "proto": null}})", R"(неизвестное поле "server.proto")"},
  };
  for (const auto& c : cases) {
    Profile p;
    auto st = decodeProfile(c.in, Mode::Strict, p);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().message(), c.want);

    // The same text must pass in Lenient mode, which proves that the unknown key was the only
    // objection.
    Profile lenient;
    EXPECT_TRUE(decodeProfile(c.in, Mode::Lenient, lenient).has_value()) << c.in;
  }
}

TEST(JsonDecoderTest, KeysMatchIgnoringCaseWithExactSpellingFirst) {
  Profile p;
  // Strict mode makes this a real check: a key that failed to match would be refused as unknown
  // rather than skipped.
  auto st = decodeProfile(R"({"CLIENT_ID": "big", "Server": {"PORT": 8443, "Address": "a"}})", Mode::Strict, p);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.clientId, "big");
  EXPECT_EQ(p.server.port, 8443);

  // Two spellings of one field are two readings of it: refused in either
  // mode, whichever comes first.
  for (const char* text : {R"({"Client_Id": "folded", "client_id": "exact"})",
                           R"({"client_id": "exact", "CLIENT_ID": "folded"})",
                           R"({"server": {"port": 1, "Port": 2}})"}) {
    for (Mode mode : {Mode::Strict, Mode::Lenient}) {
      Profile q;
      Status st = decodeProfile(text, mode, q);
      ASSERT_FALSE(st.has_value()) << text;
      EXPECT_TRUE(st.error().is(ErrRepeatedName)) << text;
      // The message uses the spelling the decoder was asked for, whichever spellings the text
      // contains.
      std::string path = std::string(text).find("server") != std::string::npos ? "server.port" : "client_id";
      EXPECT_EQ(st.error().message(), "поле \"" + path + "\" указано больше одного раза") << text;
    }
  }

  // The Kelvin sign folds to 'k' as in Go's decoder; other look-alikes do not.
  boost::json::value v{{"\xe2\x84\xaa" "ey", "kelvin"}, {"n\xc3\xa1me", "x"}};
  std::string key;
  std::string name;
  // Lenient is needed because the accented key matches no field and Strict would refuse it.
  ObjectDecoder d(v, Mode::Lenient);
  d.str("key", key).str("name", name);
  ASSERT_TRUE(d.finish().has_value());
  EXPECT_EQ(key, "kelvin");
  EXPECT_EQ(name, "");
}

TEST(JsonDecoderTest, WrongTypesNameThePath) {
  // A literal with a fraction counts as fractional even when whole, so 2.0 is refused as an
  // integer. One above INT64_MAX still fits an unsigned value and is printed exactly. One below
  // INT64_MIN fits no integer type and is held as a double, hence the rounded
  // -9.223372036854776e+18, but it is still reported as out of range and not as a fraction.
  const QuoteCase cases[] = {
      {R"({"server": {"port": "80"}})", "поле server.port: неверный тип: ждали целое число, пришло строка"},
      {R"({"client_id": 5})", "поле client_id: неверный тип: ждали строку, пришло целое число"},
      {R"({"enabled": "yes"})", "поле enabled: неверный тип: ждали логическое значение, пришло строка"},
      {R"({"tags": "a"})", "поле tags: неверный тип: ждали массив строк, пришло строка"},
      {R"({"tags": ["a", 1]})", "поле tags[1]: неверный тип: ждали строку, пришло целое число"},
      {R"({"labels": {"k": true}})", "поле labels.k: неверный тип: ждали строку, пришло логическое значение"},
      {R"({"labels": []})", "поле labels: неверный тип: ждали объект со строками, пришло массив"},
      {R"({"server": [1]})", "поле server: неверный тип: ждали объект, пришло массив"},
      {R"({"schema_version": 1.5})", "поле schema_version: неверный тип: ждали целое число, пришло дробное число"},
      {R"({"schema_version": 2.0})", "поле schema_version: неверный тип: ждали целое число, пришло дробное число"},
      {R"({"schema_version": true})",
       "поле schema_version: неверный тип: ждали целое число, пришло логическое значение"},
      {R"({"schema_version": 9223372036854775808})",
       "поле schema_version: число 9223372036854775808 вне диапазона целых"},
      {R"({"schema_version": -9223372036854775809})",
       "поле schema_version: число -9.223372036854776e+18 вне диапазона целых"},
  };
  for (const auto& c : cases) {
    // Mode governs unknown keys only; a wrong type is refused the same way in both.
    for (Mode mode : {Mode::Strict, Mode::Lenient}) {
      Profile p;
      auto st = decodeProfile(c.in, mode, p);
      ASSERT_FALSE(st.has_value()) << c.in;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(JsonDecoderTest, IntegerLimitsAreAccepted) {
  // The values one step outside these limits are refused in the table above.
  for (const auto& [text, want] : {std::pair{R"({"schema_version": 9223372036854775807})", INT64_MAX},
                                   std::pair{R"({"schema_version": -9223372036854775808})", INT64_MIN}}) {
    Profile p;
    ASSERT_TRUE(decodeProfile(text, Mode::Strict, p).has_value()) << text;
    EXPECT_EQ(p.version, want);
  }
}

TEST(JsonDecoderTest, NonObjectIsRefused) {
  // At the top level null is refused, while a null nested object is simply skipped. There is no
  // field to name yet, so the message carries no path.
  for (const auto& [text, want] : {std::pair{"[1]", "неверный тип: ждали объект, пришло массив"},
                                   std::pair{"null", "неверный тип: ждали объект, пришло null"},
                                   std::pair{"\"s\"", "неверный тип: ждали объект, пришло строка"}}) {
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value());
    std::string s = "keep";
    ObjectDecoder d(*v, Mode::Lenient);
    d.str("s", s);
    auto st = d.finish();
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(s, "keep");
  }
}

TEST(JsonDecoderTest, FirstProblemIsKeptAndLaterCallsDoNothing) {
  auto v = Parse(R"({"a": 1, "b": "x", "c": "y"})");
  ASSERT_TRUE(v.has_value());
  std::string a, b, c = "keep";
  int64_t n = 5;
  ObjectDecoder d(*v, Mode::Strict);
  // Reading b as a number would be a second type error and c is valid, yet neither may have any
  // effect once a has failed.
  d.str("a", a).str("b", b).i64("b", n).str("c", c);
  auto st = d.finish();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "поле a: неверный тип: ждали строку, пришло целое число");
  EXPECT_EQ(b, "");
  EXPECT_EQ(n, 5);
  EXPECT_EQ(c, "keep");
}

// Recognised through is(), which must still hold after the decoder has put the field's path in
// front of the message.
inline const Error ErrTestBad{Error::Sentinel, "плохое значение"};

TEST(JsonDecoderTest, CustomAndHas) {
  auto v = Parse(R"({"server": {"when": "soon", "gone": null, "Mode": "x"}})");
  ASSERT_TRUE(v.has_value());
  int calls = 0;
  ObjectDecoder d(*v, Mode::Strict);
  d.object("server", [&](ObjectDecoder& s) {
    EXPECT_TRUE(s.has("when"));
    // has ignores case, as field lookup does, and treats a null member as absent.
    EXPECT_TRUE(s.has("mode"));
    EXPECT_FALSE(s.has("gone"));
    EXPECT_FALSE(s.has("absent"));
    s.custom("gone", [&](const boost::json::value&) -> Status {
      ++calls;
      return Ok();
    });
    s.custom("mode", [&](const boost::json::value&) -> Status { return Ok(); });
    s.custom("when", [&](const boost::json::value& w) -> Status {
      ++calls;
      EXPECT_EQ(w.as_string(), "soon");
      return Fail(ErrTestBad);
    });
  });
  auto st = d.finish();
  ASSERT_FALSE(st.has_value());
  // Only when ran its callback with a count: custom is not called for the null member gone.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(st.error().is(ErrTestBad));
  EXPECT_EQ(st.error().message(), "поле server.when: плохое значение");
}

}  // namespace
}  // namespace brelt::json
