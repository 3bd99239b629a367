// Inside the http module only: Beast's request parser as the server sets it
// up, and the steps from a read head to a Request or a refusal. The server
// (reading from its socket) and ParseHead (reading bytes whole) share them,
// so both take the same decisions. Keeps Beast out of every other header.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include "http/head.h"
#include "http/request.h"

namespace brelt::http::detail {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The header and body caps; the body itself is read later, on demand.
void PrepareParser(RequestParser& parser, const HeadLimits& limits);

// Hands the bytes of a head to the parser as they arrive and holds the
// whole head — request line and fields together, however many reads bring
// them — to the cap. Beast's own limit counts only the bytes one call is
// given, and a call keeps the complete fields it has parsed, so a head fed
// a few fields per read would otherwise grow without end.
class HeadFeed {
 public:
  HeadFeed(RequestParser& parser, const HeadLimits& limits) : parser_(parser), cap_(limits.maxHeaderBytes) {}

  // `pending`: every byte received and not yet taken. Returns how many the
  // parser took; `ec` is need_more while the head is incomplete, and
  // header_limit once the head is, or must become, longer than the cap.
  std::size_t Put(std::string_view pending, boost::system::error_code& ec);

 private:
  RequestParser& parser_;
  std::size_t cap_;
  std::size_t taken_ = 0;
};

// The status a head is refused with (see head.h): from the error its read
// ended with, or, once read whole (`ec` clear), from its target and framing. 0 when there is nothing to refuse — also when the read ended
// without an answer being owed (the client left, the time ran out, the
// server closed the connection).
int HeadRefusal(const boost::system::error_code& ec, const RequestParser& parser);

// The first line of the plain-text body that goes with a refusal status.
std::string_view RefusalText(int status);

// The HTTP version a reply to this request carries: 10 for an HTTP/1.0
// head, 11 otherwise (a head not read whole is answered in 1.1).
unsigned ReplyVersion(const RequestParser& parser);

// The connection ended before the head did: the error the read ends with,
// as Beast's own read gives it (end_of_stream before any byte,
// partial_message after some).
void PutEnd(RequestParser& parser, boost::system::error_code& ec);

// Method, target, path, query and headers of a head read whole.
Request RequestFromHead(const RequestParser& parser);

}  // namespace brelt::http::detail
