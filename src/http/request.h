// One HTTP request as a handler sees it: fully read (the server caps bodies,
// see server.h), with plain types only.
//
// `path` is the target up to '?', exactly as sent (no percent-decoding, no
// clean-up), so routes match the bytes on the wire; `query` is what follows
// '?'. `ctx` stops when the client closes its connection while the request
// is being handled, or when the server is closed.
//
// THREAD-SAFETY: a Request belongs to the thread that handles it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "http/headers.h"

namespace brelt::http {

struct Request {
  std::string method;  // "GET", "POST", … as sent (case-sensitive)
  std::string target;  // "/launch?t=…"
  std::string path;    // "/launch"
  std::string query;   // "t=…", without '?'
  Headers headers;
  std::string body;
  std::string remote;  // peer "ip:port"
  Context ctx;

  // The first value of a header, empty when absent.
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter, decoded as a form value (%XX and
  // '+'); empty when absent.
  std::string QueryValue(std::string_view key) const;
  // The value of the first cookie named `name` among the Cookie headers
  // (surrounding double quotes removed); empty when absent.
  std::string Cookie(std::string_view name) const;
  // The body cut at `limit` bytes: for routes that read at most so much.
  std::string_view ReadBody(std::size_t limit) const;
};

// Splits a request target into path and query (absolute-form targets lose
// their scheme and authority).
void SplitTarget(std::string_view target, std::string& path, std::string& query);

// Decodes a query value: "+" is a blank, "%XX" a byte; a malformed escape is
// kept as written.
std::string QueryUnescape(std::string_view s);

// Escapes a text for use as a query value (RFC 3986 unreserved bytes kept).
std::string QueryEscape(std::string_view s);

}  // namespace brelt::http
