#include "exceptions/manager.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "exceptions/base_list.h"
#include "exceptions/target.h"

namespace brelt::exceptions {

namespace {

constexpr int64_t kSchema = 1;

Result<Entry> decodeEntry(const boost::json::value& v) {
  Entry e;
  if (v.is_null()) return e;
  json::ObjectDecoder d(v, json::Mode::Lenient);
  d.str("target", e.Target).str("direction", e.Direction);
  BRELT_TRY(d.finish());
  return e;
}

struct Decoded {
  int64_t schema = 0;
  int64_t revision = 0;
  std::vector<Entry> entries;
};

Result<Decoded> decodeDocument(std::string_view bytes) {
  BRELT_ASSIGN_OR_RETURN(boost::json::value v, json::Parse(bytes));
  Decoded doc;
  json::ObjectDecoder d(v, json::Mode::Lenient);
  d.i64("schema", doc.schema).i64("revision", doc.revision);
  d.custom("entries", [&](const boost::json::value& list) -> Status {
    if (!list.is_array()) return Fail("entries: ожидался массив");
    for (const auto& item : list.as_array()) {
      BRELT_ASSIGN_OR_RETURN_WRAP(Entry e, decodeEntry(item), "entries");
      doc.entries.push_back(std::move(e));
    }
    return Ok();
  });
  BRELT_TRY(d.finish());
  return doc;
}

}  // namespace

void View::write(json::Writer& w) const {
  w.beginObject().member("revision", Revision).key("entries").beginArray();
  for (const auto& e : Entries) e.write(w);
  w.endArray().key("active");
  Active.write(w);
  w.key("phone");
  Phone.write(w);
  w.endObject();
}

std::string EncodeDocument(int64_t revision, const std::vector<Entry>& sortedEntries) {
  json::Writer w;
  w.beginObject().member("schema", kSchema).member("revision", revision).key("entries").beginArray();
  for (const auto& e : sortedEntries) e.write(w);
  w.endArray().endObject();
  return std::move(w).take();
}

Manager::Manager(std::unique_ptr<Store> store, BaseReader base) : store_(std::move(store)), base_(std::move(base)) {}

std::unique_ptr<Manager> NewManager(std::unique_ptr<Store> store, BaseReader base) {
  return std::make_unique<Manager>(std::move(store), std::move(base));
}

Result<Manager::Document> Manager::loadDoc(const Context& ctx) {
  if (!store_) return Fail(ErrNoStore);
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string bytes, store_->Load(ctx), "чтение с сервера клиента");
  Document doc;
  if (bytes.empty()) return doc;
  auto decoded = decodeDocument(bytes);
  if (!decoded.has_value()) return FailWrap("документ исключений на сервере испорчен", decoded.error());
  if (decoded->schema != kSchema) return Failf("документ исключений: неизвестная версия формата {}", decoded->schema);
  doc.Revision = decoded->revision;
  for (size_t i = 0; i < decoded->entries.size(); ++i) {
    Entry& e = decoded->entries[i];
    auto target = NormalizeTarget(e.Target);
    if (!target.has_value() || !Valid(e.Direction)) return Failf("документ исключений: запись {} испорчена", i + 1);
    doc.Entries.push_back({std::move(*target), std::move(e.Direction)});
  }
  return doc;
}

Result<View> Manager::view(int64_t revision, const std::vector<Entry>& entries) {
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string bytes, base_(), "базовый список ru.txt");
  BRELT_ASSIGN_OR_RETURN(BaseList base, ParseBase(bytes));
  View v;
  v.Revision = revision;
  v.Active = Merge(base.networks, base.count, base.sha256, entries);
  v.Entries = sortedEntries(entries);
  v.Phone = Overlay(v.Active, revision);
  return v;
}

Result<View> Manager::save(const Context& ctx, const Document& old, const std::vector<Entry>& entries) {
  BRELT_ASSIGN_OR_RETURN(View v, view(old.Revision + 1, entries));
  std::string doc = EncodeDocument(v.Revision, v.Entries);
  std::string overlay = json::Encode(v.Phone);
  BRELT_TRY_WRAP(store_->Save(ctx, doc, overlay), "запись на сервер клиента");
  return v;
}

Result<View> Manager::List(const Context& ctx) {
  std::lock_guard lock(mu_);
  BRELT_ASSIGN_OR_RETURN(Document doc, loadDoc(ctx));
  return view(doc.Revision, doc.Entries);
}

Result<View> Manager::Add(const Context& ctx, std::string_view target, std::string_view direction) {
  std::lock_guard lock(mu_);
  if (!Valid(direction)) return Fail(ErrBadDirection);
  BRELT_ASSIGN_OR_RETURN(std::string canon, NormalizeTarget(target));
  BRELT_ASSIGN_OR_RETURN(Document doc, loadDoc(ctx));
  std::vector<Entry> entries = doc.Entries;
  bool changed = false;
  for (auto& e : entries) {
    if (e.Target != canon) continue;
    e.Direction = std::string(direction);
    changed = true;
  }
  if (!changed) {
    if (entries.size() >= kMaxEntries) return Fail(ErrTooMany);
    entries.push_back({canon, std::string(direction)});
  }
  return save(ctx, doc, entries);
}

Result<View> Manager::Remove(const Context& ctx, std::string_view target) {
  std::lock_guard lock(mu_);
  BRELT_ASSIGN_OR_RETURN(std::string canon, NormalizeTarget(target));
  BRELT_ASSIGN_OR_RETURN(Document doc, loadDoc(ctx));
  std::vector<Entry> entries = doc.Entries;
  auto gone = std::erase_if(entries, [&](const Entry& e) { return e.Target == canon; });
  if (gone == 0) return Fail(ErrNotFound);
  return save(ctx, doc, entries);
}

Result<View> Manager::Reset(const Context& ctx) {
  std::lock_guard lock(mu_);
  BRELT_ASSIGN_OR_RETURN(Document doc, loadDoc(ctx));
  return save(ctx, doc, {});
}

}  // namespace brelt::exceptions
