#include "http/head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>

#include "base/strings.h"
#include "http/head_parser.h"

namespace brelt::http {
namespace detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Errors that end a read without an answer owed: the stream ended (before
// or inside the head), or the failure is not the parser's (time-out, reset,
// the server's own shutdown).
bool silentEnd(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return true;
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == bhttp::error::need_more;
}

// Transfer-Encoding, over all its fields (RFC 9112, 6.1 and 6.3): the only
// framing served is chunked, applied once, as the last coding, in HTTP/1.1.
// Beast frames a request as chunked only when chunked is its last coding
// and otherwise gives it no body at all, so anything else would leave the
// body's bytes to be read as the next request.
int transferCodingRefusal(const RequestParser& parser) {
  const auto& msg = parser.get();
  bool present = false, other = false;
  int chunked = 0;
  std::string_view last;
  for (const auto& f : msg) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    for (std::string_view coding : strings::Split(f.value(), ',')) {
      coding = strings::TrimSpace(coding);
      if (coding.empty()) continue;
      last = coding;
      if (boost::beast::iequals(coding, "chunked")) {
        ++chunked;
      } else {
        other = true;
      }
    }
  }
  if (!present) return 0;
  if (msg.version() < 11) return 400;
  if (!parser.chunked() || chunked != 1 || !boost::beast::iequals(last, "chunked")) return 400;
  return other ? 501 : 0;
}

}  // namespace

void PrepareParser(RequestParser& parser, const HeadLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(limits.maxBodyBytes);
}

int HeadRefusal(const error_code& ec, const RequestParser& parser) {
  if (ec == bhttp::error::header_limit) return 431;
  // Also a declared length above the cap, refused while the head is read.
  if (ec == bhttp::error::body_limit) return 413;
  if (ec) return silentEnd(ec) ? 0 : 400;
  if (!parser.is_header_done()) return 0;
  if (parser.get().target().find('#') != boost::beast::string_view::npos) return 400;
  return transferCodingRefusal(parser);
}

std::string_view RefusalText(int status) {
  switch (status) {
    case 413: return "413 request entity too large\n";
    case 431: return "431 request header fields too large\n";
    case 501: return "501 not implemented\n";
    default: return "400 bad request\n";
  }
}

unsigned ReplyVersion(const RequestParser& parser) {
  return parser.is_header_done() && parser.get().version() == 10 ? 10 : 11;
}

std::size_t HeadFeed::Put(std::string_view pending, error_code& ec) {
  std::size_t n = parser_.put(boost::asio::buffer(pending.data(), pending.size()), ec);
  taken_ += n;
  if (parser_.is_header_done()) {
    if (taken_ > cap_) ec = bhttp::error::header_limit;
  } else if (ec == bhttp::error::need_more && taken_ + (pending.size() - n) >= cap_) {
    ec = bhttp::error::header_limit;
  }
  return n;
}

void PutEnd(RequestParser& parser, error_code& ec) {
  if (!parser.got_some()) {
    ec = bhttp::error::end_of_stream;
    return;
  }
  parser.put_eof(ec);
}

Request RequestFromHead(const RequestParser& parser) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  SplitTarget(req.target, req.path, req.query);
  for (const auto& field : msg) req.headers.Add(field.name_string(), field.value());
  return req;
}

}  // namespace detail

Head ParseHead(std::string_view bytes, const HeadLimits& limits) {
  detail::RequestParser parser;
  detail::PrepareParser(parser, limits);
  Head head;
  boost::system::error_code ec;
  head.size = detail::HeadFeed(parser, limits).Put(bytes, ec);
  // The connection ends here: what is still missing never comes.
  if (ec == boost::beast::http::error::need_more) detail::PutEnd(parser, ec);
  head.refusal = detail::HeadRefusal(ec, parser);
  head.complete = parser.is_header_done();
  if (head.refusal != 0 || !head.complete) return head;
  const auto& msg = parser.get();
  head.request = detail::RequestFromHead(parser);
  head.version = detail::ReplyVersion(parser);
  head.keepAlive = msg.keep_alive();
  head.chunked = parser.chunked();
  if (auto length = parser.content_length()) head.contentLength = *length;
  return head;
}

}  // namespace brelt::http
