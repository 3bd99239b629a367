// Parses the input as JSON, decodes it strictly into a small record and
// writes both back; what the writer produces must read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

using namespace brelt;

namespace {

// The defaulted comparison covers each field, nested and container ones included through Record,
// so a new field joins the round-trip check without further code.
struct Inner {
  std::string address;
  int64_t port = 0;
  bool operator==(const Inner&) const = default;
};

struct Record {
  std::string name;
  int64_t version = 0;
  bool enabled = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  Inner server;
  bool operator==(const Record&) const = default;

  // Member names and types have to match decode() below; a name found on one side only would break
  // the round trip.
  void write(json::Writer& w) const {
    w.beginObject()
        .member("name", name)
        .member("version", version)
        .member("enabled", enabled)
        .member("tags", tags)
        .member("labels", labels)
        .key("server")
        .beginObject()
        .member("address", server.address)
        .member("port", server.port)
        .endObject()
        .endObject();
  }
};

// The chained calls fill r as they go, and the outcome is taken from finish() at the end.
Status decode(const boost::json::value& v, Record& r) {
  json::ObjectDecoder d(v, json::Mode::Strict);
  d.str("name", r.name)
      .i64("version", r.version)
      .boolean("enabled", r.enabled)
      .strList("tags", r.tags)
      .strMap("labels", r.labels)
      .object("server", [&](json::ObjectDecoder& s) { s.str("address", r.server.address).i64("port", r.server.port); });
  return d.finish();
}

// Searches nested arrays and objects too, since one double at any depth is enough to make the text
// comparison unreliable.
bool hasDouble(const boost::json::value& v) {
  if (v.is_double()) return true;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (hasDouble(e)) return true;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (hasDouble(m.value())) return true;
    }
  }
  return false;
}

// Both styles must parse again, but only the compact text is compared after a second writing.
void checkWriteBack(const boost::json::value& v) {
  json::Writer compact;
  compact.value(v);
  json::Writer indented(json::Style::Indented);
  indented.value(v);
  auto again = json::Parse(compact.str());
  if (!again.has_value() || !json::Parse(indented.str()).has_value()) std::abort();
  // Without doubles (whose reading may round differently) the text is stable.
  if (!hasDouble(v)) {
    json::Writer second;
    second.value(*again);
    if (second.str() != compact.str()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  // Unique names refuses only what the plain reading accepts, and only for
  // a repeated name.
  auto unique = json::Parse(text, json::Names::Unique);
  // Passes when both readings agree, or when only the unique one refuses and names a repeated name
  // as the cause, as {"a":1,"a":2} may. Unique accepting what the plain reading refused aborts.
  if (unique.has_value() != v.has_value() && (unique.has_value() || !unique.error().is(json::ErrRepeatedName))) {
    std::abort();
  }
  if (!v.has_value()) return 0;
  checkWriteBack(*v);

  Record r;
  // Most JSON is not a Record; refusing it is a normal result, so the run just ends.
  if (!decode(*v, r).has_value()) return 0;
  auto encoded = json::Parse(json::Encode(r, json::Style::Indented));
  if (!encoded.has_value()) std::abort();
  // A fresh record, so that equality with r can come only from the encoded text.
  Record back;
  if (!decode(*encoded, back).has_value() || !(back == r)) std::abort();
  return 0;
}
