// A Store kept in memory for the manager's and the service's tests (both
// builds) and the benchmark: it keeps the promise of the remote store that a
// save goes through only over the document that was read (ErrConflict
// otherwise), and lets a test act as a second desktop just before a save.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "exceptions/manager.h"

namespace brelt::testing {

class MemoryExceptionsStore : public exceptions::Store {
 public:
  explicit MemoryExceptionsStore(std::string doc = "") : doc_(std::move(doc)) {}

  Result<std::string> Load(const Context&) override {
    std::lock_guard lock(mu_);
    ++loads_;
    return doc_;
  }

  Status Save(const Context&, std::string_view previous, std::string_view document,
              std::string_view overlay) override {
    if (beforeSave) beforeSave(*this);
    std::lock_guard lock(mu_);
    if (previous != doc_) return Fail(exceptions::ErrConflict);
    doc_ = std::string(document);
    overlay_ = std::string(overlay);
    ++saves_;
    return Ok();
  }

  // Another writer's document, stored at once.
  void Put(std::string doc) {
    std::lock_guard lock(mu_);
    doc_ = std::move(doc);
  }
  std::string Doc() {
    std::lock_guard lock(mu_);
    return doc_;
  }
  std::string Overlay() {
    std::lock_guard lock(mu_);
    return overlay_;
  }
  int Loads() {
    std::lock_guard lock(mu_);
    return loads_;
  }
  int Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

  // Runs at the start of every Save, before the comparison.
  std::function<void(MemoryExceptionsStore&)> beforeSave;

 private:
  std::mutex mu_;
  std::string doc_, overlay_;
  int loads_ = 0, saves_ = 0;
};

}  // namespace brelt::testing
