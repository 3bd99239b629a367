// The exceptions manager: the user's routing exceptions live in one small
// JSON document on the user's server, beside the overlay that the phones
// import; nothing is kept locally. Every operation loads the document, checks
// it, changes it, merges it over the base list ru.txt and writes both files
// back with the revision raised by one.
//
// THREAD-SAFETY: every public operation holds the manager's mutex for its
// whole run, remote calls included, so operations of one Manager never
// overlap. Two desktops sharing one remote folder meet at the store: a save
// goes through only over the document that was read, and an operation whose
// save lost that race reads again and applies its change anew.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "exceptions/base_list.h"
#include "exceptions/explain.h"
#include "exceptions/merge.h"

namespace brelt::exceptions {

inline const Error ErrNoStore{Error::Sentinel, "хранилище исключений на сервере клиента не настроено"};
inline const Error ErrNotFound{Error::Sentinel, "такого исключения нет"};
// The two refusals of Add that are the caller's input errors, as opposed to
// store and base-list failures.
inline const Error ErrBadDirection{Error::Sentinel, "направление должно быть \"through-protection\" или \"direct\""};
inline const Error ErrTooMany{Error::Sentinel, "слишком много исключений (не больше 500)"};
// Another writer (a second desktop on the same remote folder) kept saving
// over the document each time it was read again.
inline const Error ErrConflict{Error::Sentinel,
                               "исключения тем временем изменили с другого компьютера, изменение не сохранено; "
                               "обновите список и повторите"};
// A stored document over kMaxDocumentBytes: no honest one grows that large.
inline const Error ErrDocumentTooLarge{Error::Sentinel, "документ исключений на сервере испорчен: больше 1 МиБ"};

inline constexpr size_t kMaxEntries = 500;
// 500 entries of the longest targets come to about 160 KiB.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

// Where the document and the overlay are kept.
class Store {
 public:
  virtual ~Store() = default;
  // The document's bytes; empty when nothing is stored. Never more than
  // kMaxDocumentBytes: a longer document is ErrDocumentTooLarge, found out
  // without holding the rest of it.
  virtual Result<std::string> Load(const Context& ctx) = 0;
  // Replaces both files, the overlay first, the document second, provided
  // the stored document is still `previous` (the bytes Load gave). When it
  // is not, nothing is written and the answer is ErrConflict. Success means
  // the new document was seen in place.
  virtual Status Save(const Context& ctx, std::string_view previous, std::string_view document,
                      std::string_view overlay) = 0;
};

// What every operation returns.
struct View {
  int64_t Revision = 0;
  std::vector<Entry> Entries;  // sorted by sortedEntries
  exceptions::Active Active;
  PhoneOverlay Phone;
  void write(json::Writer& w) const;
};

// The bytes of the base list file, or why they cannot be read.
using BaseReader = std::function<Result<std::string>()>;

class Manager {
 public:
  // `store` may be null: every operation with valid input then fails with
  // ErrNoStore without reading the base list.
  Manager(std::unique_ptr<Store> store, BaseReader base);

  Result<View> List(const Context& ctx);
  // Adds the target or changes its direction.
  Result<View> Add(const Context& ctx, std::string_view target, std::string_view direction);
  Result<View> Remove(const Context& ctx, std::string_view target);
  // Removes all entries (the revision still rises).
  Result<View> Reset(const Context& ctx);
  // Which rule decides where traffic to `target` goes under the routing mode
  // `routing`: the target is normalised as Add normalises it (its error
  // returned, unless it is an IPv6 address, which only the base list can
  // name), then explained over the very view that List gives.
  Result<Explanation> Explain(const Context& ctx, std::string_view target, std::string_view routing);

  bool HasStore() const { return store_ != nullptr; }

 private:
  struct Document {
    int64_t Revision = 0;
    std::vector<Entry> Entries;
    std::string Stored;  // the bytes read, which a save must still find
  };
  // An operation's change: the entries read → the entries to store.
  using Change = std::function<Result<std::vector<Entry>>(std::vector<Entry>)>;

  Result<Document> loadDoc(const Context& ctx);
  Result<View> view(const Context& ctx, int64_t revision, const std::vector<Entry>& entries);
  // The view together with the base list it was merged over.
  Result<std::pair<View, BaseList>> merged(const Context& ctx, int64_t revision, const std::vector<Entry>& entries);
  Result<View> save(const Context& ctx, const Document& old, const std::vector<Entry>& entries);
  Result<View> change(const Context& ctx, const Change& f);

  std::unique_ptr<Store> store_;
  BaseReader base_;
  std::mutex mu_;
};

std::unique_ptr<Manager> NewManager(std::unique_ptr<Store> store, BaseReader base);

// The stored document's bytes (compact, entries sorted), for stores and tests.
std::string EncodeDocument(int64_t revision, const std::vector<Entry>& sortedEntries);

}  // namespace brelt::exceptions
