// The program's JSON text: one canonical writer and two decoding helpers.
//
// Writer produces output byte for byte under the program's JSON text rules,
// on which signed bytes depend:
//   - members in the order they are written (records write themselves in
//     field order; callers sort map keys in byte order before writing);
//   - strings as UTF-8 with exactly these escapes: \" \\ \n \r \t \b \f,
//     other bytes below 0x20 as \u00XX (lower-case hex), < > & as \u003c
//     \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and every byte that
//     is not part of valid UTF-8 as \ufffd;
//   - the compact form has no blanks at all; the indented form puts every
//     member and element on its own line, indented by two blanks per level,
//     with ": " between key and value, and writes empty containers as {} / [].
//
// Reading uses Boost.JSON values. Parse accepts exactly one JSON value (text
// after it is refused). ObjectDecoder fills a record from an object, either
// strictly (unknown key refused, key case ignored, wrong type refused, the
// message names the key) or leniently (unknown keys ignored). A JSON null
// leaves the target unchanged in both modes.
//
// THREAD-SAFETY: a Writer or decoder belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace brelt::json {

enum class Style { Compact, Indented };

class Writer {
 public:
  explicit Writer(Style style = Style::Compact);

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& integer(int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // Any Boost.JSON value; object members in their stored order.
  Writer& value(const boost::json::value& v);

  // Shorthands for one member: key then value.
  Writer& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  Writer& member(std::string_view k, const char* s) { return key(k).string(s); }
  Writer& member(std::string_view k, const std::string& s) { return key(k).string(s); }
  Writer& member(std::string_view k, int64_t v) { return key(k).integer(v); }
  Writer& member(std::string_view k, int v) { return key(k).integer(v); }
  Writer& member(std::string_view k, bool v) { return key(k).boolean(v); }
  // A map of texts as an object with keys in byte order.
  Writer& member(std::string_view k, const std::map<std::string, std::string>& m);
  Writer& member(std::string_view k, const std::vector<std::string>& list);

  const std::string& str() const& { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  Style style_;
  std::string out_;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends `s` as a quoted JSON string under the rules above.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// A record with `void write(Writer&) const`, as text.
template <class T>
std::string Encode(const T& record, Style style = Style::Compact) {
  Writer w(style);
  record.write(w);
  return std::move(w).take();
}

// Whether a member name may appear twice in one object. JSON that carries a
// decision (a profile, a signed envelope) must have one reading only; with
// Repeatable the last of equal names silently wins.
enum class Names { Repeatable, Unique };

// The error of a member name given twice; its message names the dotted path.
inline const Error ErrRepeatedName{Error::Sentinel, "поле указано больше одного раза"};

// Exactly one JSON value, white space around it allowed. With Names::Unique a
// name repeated in any object (also inside arrays and maps) fails with an
// error wrapping ErrRepeatedName: "поле \"keys\" указано больше одного раза".
Result<boost::json::value> Parse(std::string_view text, Names names = Names::Repeatable);

enum class Mode { Strict, Lenient };

// Fills a record from a JSON object:
//
//   ObjectDecoder d(v, Mode::Strict);
//   d.str("client_id", c.ClientID).i64("schema_version", c.SchemaVersion)
//    .object("server", [&](ObjectDecoder& s) { s.str("address", c.Server.Address); });
//   BRELT_TRY(d.finish());
//
// The first problem met is kept and reported by finish(); later calls do
// nothing once a problem is kept. In strict mode finish() also refuses keys
// that no call named. Messages name the dotted key path. In both modes a key
// that two members match (spellings that differ only in case) is refused
// with ErrRepeatedName: which one is meant cannot be told.
class ObjectDecoder {
 public:
  ObjectDecoder(const boost::json::value& v, Mode mode, std::string path = "");

  ObjectDecoder& str(std::string_view key, std::string& out);
  ObjectDecoder& i64(std::string_view key, int64_t& out);
  ObjectDecoder& boolean(std::string_view key, bool& out);
  ObjectDecoder& strList(std::string_view key, std::vector<std::string>& out);
  ObjectDecoder& strMap(std::string_view key, std::map<std::string, std::string>& out);
  // A nested object decoded with the same mode; the nested decoder's finish()
  // is called for you.
  ObjectDecoder& object(std::string_view key, const std::function<void(ObjectDecoder&)>& fill);
  // Any value, handed to `fn` (not called for null or a missing key).
  ObjectDecoder& custom(std::string_view key, const std::function<Status(const boost::json::value&)>& fn);

  // Whether the key is present (any case) with a non-null value.
  bool has(std::string_view key) const;

  Status finish();

 private:
  const boost::json::value* find(std::string_view key);
  std::string pathOf(std::string_view key) const;

  const boost::json::object* obj_ = nullptr;
  Mode mode_;
  std::string path_;
  std::vector<bool> used_;
  std::optional<Error> err_;
};

}  // namespace brelt::json
