// An HTTP header list: names compared without regard to ASCII case, values
// kept in arrival order, a name may repeat (Set-Cookie, Cookie).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelt::http {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Appends one more value under `name`.
  void Add(std::string_view name, std::string_view value);
  // Replaces every value under `name` with this one.
  void Set(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  bool Has(std::string_view name) const;
  // The first value under `name`, empty when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

// ASCII case-insensitive equality of header names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace brelt::http
