/*
 * Carries out the operations on the exceptions document: load and check it, apply a change, merge
 * the result over the base list and save it. Add, Remove and Reset differ only in the function
 * they hand to change, which runs the load, change and save cycle and repeats it on a conflict.
 * List and Explain load and merge without saving. The public operations take the mutex and the
 * private helpers do not, so a helper must be called with it held and must not call a public
 * operation.
 */
#include "exceptions/manager.h"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "exceptions/base_list.h"
#include "exceptions/merge_internal.h"
#include "exceptions/target.h"

namespace brelt::exceptions {

namespace {

constexpr int64_t kSchema = 1;
// Each lost race means another writer's save went through, so a few turns
// are enough for a household's desktops.
constexpr int kSaveAttempts = 8;

Result<Entry> decodeEntry(const boost::json::value& v) {
  Entry e;
  // A null item becomes an empty entry here; loadDoc is what judges targets and directions.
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
  // Counted before anything is decoded: the merge's cost grows with the
  // square of the entries, and the cap is what keeps it small.
  if (const auto* obj = v.if_object()) {
    for (const auto& m : *obj) {
      // The key is compared without regard to case, and the loop does not stop at the first match,
      // so each array under such a name is held to the cap. A value that is not an array is left
      // for the decoder below to refuse.
      if (!strings::EqualFoldAscii(m.key(), "entries") || !m.value().is_array()) continue;
      if (m.value().as_array().size() > kMaxEntries) return Failf("записей больше {}", kMaxEntries);
    }
  }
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

// Writes the entries in the order given; sorting them is the caller's part, as save does by
// passing View::Entries.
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
  // change loads before it saves, so this check also covers the use of store_ in save.
  if (!store_) return Fail(ErrNoStore);
  auto loaded = store_->Load(ctx);
  // Passed on unwrapped, so that callers get the sentinel itself; other load errors gain a note of
  // where they arose.
  if (!loaded.has_value() && loaded.error().is(ErrDocumentTooLarge)) return Fail(ErrDocumentTooLarge);
  if (!loaded.has_value()) return FailWrap("чтение с сервера клиента", loaded.error());
  if (loaded->size() > kMaxDocumentBytes) return Fail(ErrDocumentTooLarge);
  Document doc;
  // The raw bytes are kept as read, not re-encoded, because Save compares them with what is
  // stored.
  doc.Stored = std::move(*loaded);
  // Nothing stored yet counts as revision 0 with no entries, so the first save writes revision 1
  // and expects the document to be still empty.
  if (doc.Stored.empty()) return doc;
  auto decoded = decodeDocument(doc.Stored);
  if (!decoded.has_value()) return FailWrap("документ исключений на сервере испорчен", decoded.error());
  if (decoded->schema != kSchema) return Failf("документ исключений: неизвестная версия формата {}", decoded->schema);
  doc.Revision = decoded->revision;
  for (size_t i = 0; i < decoded->entries.size(); ++i) {
    Entry& e = decoded->entries[i];
    // Stored targets are normalised again because Add and Remove compare them with a canonical
    // target as plain text. One bad entry fails the whole document, and the message counts entries
    // from 1.
    auto target = NormalizeTarget(e.Target);
    if (!target.has_value() || !Valid(e.Direction)) return Failf("документ исключений: запись {} испорчена", i + 1);
    doc.Entries.push_back({std::move(*target), std::move(e.Direction)});
  }
  return doc;
}

Result<std::pair<View, BaseList>> Manager::merged(const Context& ctx, int64_t revision,
                                                  const std::vector<Entry>& entries) {
  // The base list is read and parsed for each merge, so a changed ru.txt takes effect at the next
  // operation.
  BRELT_ASSIGN_OR_RETURN_WRAP(std::string bytes, base_(), "базовый список ru.txt");
  BRELT_ASSIGN_OR_RETURN(BaseList base, ParseBase(bytes));
  View v;
  v.Revision = revision;
  BRELT_ASSIGN_OR_RETURN(v.Active, Merge(ctx, base.networks, base.count, base.sha256, entries));
  v.Entries = sortedEntries(entries);
  // The overlay is built from the merged view, so Active must be filled first.
  v.Phone = Overlay(v.Active, revision);
  return std::pair<View, BaseList>(std::move(v), std::move(base));
}

Result<View> Manager::view(const Context& ctx, int64_t revision, const std::vector<Entry>& entries) {
  BRELT_ASSIGN_OR_RETURN(auto both, merged(ctx, revision, entries));
  return std::move(both.first);
}

Result<View> Manager::save(const Context& ctx, const Document& old, const std::vector<Entry>& entries) {
  // A revision that cannot rise would come back negative and break the
  // phones' rule that a larger revision is newer.
  if (old.Revision == std::numeric_limits<int64_t>::max()) {
    return Fail("документ исключений: номер ревизии достиг предела, изменение не сохранено");
  }
  // The merge comes before any write: if the base list cannot be read or merged, the stored files
  // stay as they were. From revision 7, both the view and the document get 8.
  BRELT_ASSIGN_OR_RETURN(View v, view(ctx, old.Revision + 1, entries));
  std::string doc = EncodeDocument(v.Revision, v.Entries);
  std::string overlay = json::Encode(v.Phone);
  auto saved = store_->Save(ctx, old.Stored, doc, overlay);
  // The conflict stays unwrapped because change looks for it to decide on another turn.
  if (!saved.has_value() && saved.error().is(ErrConflict)) return Fail(ErrConflict);
  if (!saved.has_value()) return FailWrap("запись на сервер клиента", saved.error());
  return v;
}

// Load, change, save; a save that another writer got in before is retried
// over what that writer stored, so its entries and ours both stay.
Result<View> Manager::change(const Context& ctx, const Change& f) {
  for (int attempt = 1;; ++attempt) {
    BRELT_ASSIGN_OR_RETURN(Document doc, loadDoc(ctx));
    // f runs anew on each turn with freshly read entries, so it must not carry results over from
    // an earlier turn. An error from it or from the load ends the operation at once, without a
    // retry.
    BRELT_ASSIGN_OR_RETURN(std::vector<Entry> entries, f(doc.Entries));
    auto saved = save(ctx, doc, entries);
    // Only a conflict leads to another turn; the conflict of the eighth attempt is returned to the
    // caller.
    if (saved.has_value() || !saved.error().is(ErrConflict) || attempt == kSaveAttempts) return saved;
  }
}

Result<View> Manager::List(const Context& ctx) {
  std::lock_guard lock(mu_);
  BRELT_ASSIGN_OR_RETURN(Document doc, loadDoc(ctx));
  return view(ctx, doc.Revision, doc.Entries);
}

Result<View> Manager::Add(const Context& ctx, std::string_view target, std::string_view direction) {
  std::lock_guard lock(mu_);
  // Direction and target are both checked before the store is touched, so bad input is reported
  // even when no store is configured.
  if (!Valid(direction)) return Fail(ErrBadDirection);
  BRELT_ASSIGN_OR_RETURN(std::string canon, NormalizeTarget(target));
  return change(ctx, [&](std::vector<Entry> entries) -> Result<std::vector<Entry>> {
    bool changed = false;
    // The loop has no early exit, so if the document holds the same target twice, both copies get
    // the new direction.
    for (auto& e : entries) {
      if (e.Target != canon) continue;
      e.Direction = std::string(direction);
      changed = true;
    }
    if (!changed) {
      // The cap applies to new targets only: with 500 entries a direction can still be changed,
      // and with 499 one more target fits. Setting the direction an entry already has is saved as
      // well and raises the revision.
      if (entries.size() >= kMaxEntries) return Fail(ErrTooMany);
      entries.push_back({canon, std::string(direction)});
    }
    return entries;
  });
}

Result<View> Manager::Remove(const Context& ctx, std::string_view target) {
  std::lock_guard lock(mu_);
  BRELT_ASSIGN_OR_RETURN(std::string canon, NormalizeTarget(target));
  return change(ctx, [&](std::vector<Entry> entries) -> Result<std::vector<Entry>> {
    auto gone = std::erase_if(entries, [&](const Entry& e) { return e.Target == canon; });
    // Failing here stops change before the save, so removing an unknown target leaves the revision
    // alone.
    if (gone == 0) return Fail(ErrNotFound);
    return entries;
  });
}

Result<View> Manager::Reset(const Context& ctx) {
  std::lock_guard lock(mu_);
  // The entries read are ignored, but the load is still needed for the revision to raise and the
  // bytes the save must find.
  return change(ctx, [](std::vector<Entry>) -> Result<std::vector<Entry>> { return std::vector<Entry>{}; });
}

Result<Explanation> Manager::Explain(const Context& ctx, std::string_view target, std::string_view routing) {
  std::lock_guard lock(mu_);
  auto canon = NormalizeTarget(target);
  if (!canon.has_value()) {
    std::optional<std::string> v6 = IPv6Question(target);
    // If the input is not an IPv6 question either, the caller gets the error from NormalizeTarget.
    if (!v6) return std::unexpected(canon.error());
    canon = std::move(*v6);
  }
  BRELT_ASSIGN_OR_RETURN(Document doc, loadDoc(ctx));
  BRELT_ASSIGN_OR_RETURN(auto both, merged(ctx, doc.Revision, doc.Entries));
  // The view and the networks come from one merge, so both reflect the same reading of ru.txt. The
  // qualified name is needed because inside the class Explain means this method.
  return exceptions::Explain(*canon, both.first.Active, both.second.networks, routing);
}

}  // namespace brelt::exceptions
