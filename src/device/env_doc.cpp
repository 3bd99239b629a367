/*
 * Holds a settings text as raw lines, so one name can be looked up or rewritten while the other
 * lines survive byte for byte. parseEnv splits the text, get and set find a line by the same
 * prefix test, and bytes joins the lines again.
 */
#include "device/env_doc.h"

#include <fmt/format.h>

namespace brelt::device {
namespace {

// The "=" must follow the name directly, so "UUID" does not match "UUIDS=x". The size test comes
// first and keeps the index in range.
bool namesLine(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=';
}

std::string unquote(std::string_view v) {
  // The size test keeps a lone quote character from counting as both ends of a pair.
  if (v.size() > 1 && ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

}  // namespace

envDoc envDoc::parseEnv(std::string_view text) {
  envDoc doc;
  if (text.empty()) return doc;
  // "A=1\n" thus gives one line, not a second empty one; bytes puts the break back.
  if (text.back() == '\n') text.remove_suffix(1);
  for (;;) {
    size_t nl = text.find('\n');
    doc.lines_.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return doc;
}

brelt::Result<std::string> envDoc::get(std::string_view name) const {
  const std::string* found = nullptr;
  for (const std::string& line : lines_) {
    if (!namesLine(line, name)) continue;
    if (found) return Failf("client.env: параметр {} задан дважды", name);
    found = &line;
  }
  if (!found) return std::string();
  return unquote(std::string_view(*found).substr(name.size() + 1));
}

void envDoc::set(std::string_view name, std::string_view value) {
  std::string line = fmt::format("{}={}", name, value);
  for (std::string& l : lines_) {
    // Stops at the first match, so a duplicate further down would stay. Manager::add has already
    // run inspect, whose get calls refuse duplicates.
    if (namesLine(l, name)) {
      l = std::move(line);
      return;
    }
  }
  lines_.push_back(std::move(line));
}

std::string envDoc::bytes() const {
  std::string out;
  for (const std::string& l : lines_) {
    out += l;
    out.push_back('\n');
  }
  return out;
}

}  // namespace brelt::device
