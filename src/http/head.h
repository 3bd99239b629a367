// A request's head — request line and header fields up to the blank line —
// read the way the server reads it from a connection, and the checks that
// refuse a head before any handler sees it.
//
// The server feeds the same parser, set up the same way, from its socket
// and applies the same checks (head_parser.h); ParseHead takes the bytes
// whole, so tests and the fuzzer see exactly what a handler would be given,
// or the status the server would answer instead:
//   400 — the head does not parse (Beast's grammar: request line, HTTP/1.0
//         or HTTP/1.1 only, field names and values, Content-Length that is
//         not one decimal number or that repeats with another value or
//         beside chunked), its target names a fragment ('#' has no place
//         in a request target), or its body's framing is ambiguous:
//         Transfer-Encoding whose last coding is not chunked, chunked
//         applied twice, or Transfer-Encoding in an HTTP/1.0 request. A
//         body whose end the server cannot tell from the start of the next
//         request on the connection is never served;
//   413 — a declared Content-Length above the body cap;
//   431 — a head longer than the header cap, however many reads bring it;
//   501 — a transfer coding other than chunked (nothing here decodes one).
// Each refusal closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request.h"

namespace brelt::http {

struct HeadLimits {
  std::size_t maxHeaderBytes = 64 << 10;
  std::size_t maxBodyBytes = 1 << 20;
};

struct Head {
  // 0 when nothing is refused; else the status the server answers with
  // before it closes the connection.
  int refusal = 0;
  // The bytes hold the whole head (a refusal may come before it ends). An
  // incomplete head makes the server wait for more, and a connection that
  // ends there gets no reply.
  bool complete = false;
  // Method, target, path, query and headers, when complete and not refused.
  Request request;
  unsigned version = 11;  // 10 or 11
  bool keepAlive = false;
  // How the body is framed: chunked, a declared length, or neither (none).
  bool chunked = false;
  std::optional<std::uint64_t> contentLength;
  // Bytes the head took, the blank line included.
  std::size_t size = 0;
};

Head ParseHead(std::string_view bytes, const HeadLimits& limits = {});

}  // namespace brelt::http
