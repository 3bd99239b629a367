// One HTTP request as a handler sees it: method, target and headers read,
// the body still on the wire until the handler asks for it with ReadBody.
// A route therefore decides from the headers alone whether the body is worth
// reading (a request without its credentials is answered unread), and reads
// at most its own limit.
//
// `path` is the target up to '?', exactly as sent (no percent-decoding, no
// clean-up), so routes match the bytes on the wire; `query` is what follows
// '?'. `ctx` stops when the client closes its connection while the request
// is being handled, or when the server is closed.
//
// THREAD-SAFETY: a Request belongs to the thread that handles it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace brelt::http {

// ReadBody's answer for a body longer than the route's limit; the route says
// what that means to its caller (usually a 400 of its own).
inline const Error ErrBodyTooLarge{Error::Sentinel, "http: тело запроса длиннее допустимого"};

// Where a request's body comes from when the server reads it on demand (its
// connection); handlers never see it, only Request::ReadBody.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // At most `limit` bytes of the body, all of them; ErrBodyTooLarge when
  // there are more, another error when the body could not be read in time.
  virtual Result<std::string_view> Read(std::size_t limit) = 0;
};

struct Request {
  std::string method;  // "GET", "POST", … as sent (case-sensitive)
  std::string target;  // "/launch?t=…"
  std::string path;    // "/launch"
  std::string query;   // "t=…", without '?'
  Headers headers;
  // A body held in memory (requests built by tests and in-process callers);
  // the server leaves it empty and reads through `source` instead.
  std::string body;
  BodySource* source = nullptr;
  std::string remote;  // peer "ip:port"
  Context ctx;

  // The first value of a header, empty when absent.
  std::string Header(std::string_view name) const { return headers.Get(name); }
  // The first value of a query parameter, decoded as a form value (%XX and
  // '+'); empty when absent.
  std::string QueryValue(std::string_view key) const;
  // The same, but none when the parameter is absent ("?k" and "?k=" give an
  // empty value).
  std::optional<std::string> QueryParam(std::string_view key) const;
  // The value of the first cookie named `name` among the Cookie headers
  // (surrounding double quotes removed); empty when absent.
  std::string Cookie(std::string_view name) const;
  // The whole body when it is at most `limit` bytes; ErrBodyTooLarge when it
  // is longer (the server reads at most limit+1 bytes' worth to tell, or none
  // when the declared length already says so), another error when the client
  // did not send it within the server's body time-out. A body left unread
  // closes the connection after the reply. Call it once per request.
  Result<std::string_view> ReadBody(std::size_t limit) const;
};

// Splits a request target into path and query (absolute-form targets lose
// their scheme and authority).
void SplitTarget(std::string_view target, std::string& path, std::string& query);

// The authority of an absolute-form target ("http://127.0.0.1:5/x" gives
// "127.0.0.1:5"): what follows "://" up to the first '/' or '?', the same
// bytes SplitTarget drops; none for a target of another form.
std::optional<std::string_view> TargetAuthority(std::string_view target);

// Decodes a query value: "+" is a blank, "%XX" a byte; a malformed escape is
// kept as written.
std::string QueryUnescape(std::string_view s);

// Escapes a text for use as a query value (RFC 3986 unreserved bytes kept).
std::string QueryEscape(std::string_view s);

}  // namespace brelt::http
