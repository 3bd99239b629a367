/*
 * Builds journal events and encodes them as lines; With on an lvalue copies once and hands over to
 * the rvalue overload, so a chain that starts from New's temporary moves its strings and map
 * along.
 */
#include "logs/event.h"

#include <utility>

#include "base/json.h"

namespace brelt::logs {

Event Event::With(std::string key, std::string value) const& {
  Event copy = *this;
  return std::move(copy).With(std::move(key), std::move(value));
}

Event Event::With(std::string key, std::string value) && {
  if (!key.empty()) Fields.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

Event New(std::string kind, std::string msg) {
  Event ev;
  ev.Time = Instant::Now();
  ev.Kind = std::move(kind);
  ev.Msg = std::move(msg);
  return ev;
}

Result<std::string> EncodeLine(const Event& ev) {
  // The time is formatted first, so a bad year returns before any JSON is built.
  BRELT_ASSIGN_OR_RETURN(std::string time, ev.Time.Format());
  json::Writer w(json::Style::Compact);
  w.beginObject();
  w.member("time", time);
  w.member("kind", ev.Kind);
  if (!ev.Msg.empty()) w.member("msg", ev.Msg);
  if (!ev.Fields.empty()) w.member("fields", ev.Fields);
  w.endObject();
  std::string line = std::move(w).take();
  line.push_back('\n');
  return line;
}

}  // namespace brelt::logs
