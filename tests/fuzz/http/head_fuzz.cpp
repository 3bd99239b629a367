// Any bytes as the head of a request to the service: read as the HTTP
// server reads a connection (http::ParseHead), then judged by the service's
// pipeline up to the point where a handler would run (Server::Admit). No
// handler runs and no body is read.
//
// What must hold, whatever the bytes:
//  - the reading refuses only with 400, 413, 431 or 501; a head it
//    hands on parses to a version of 1.0 or 1.1, a path without a query, a
//    target without a fragment, header lines without line breaks or NULs,
//    one framing of the body (chunked, a length within the cap, or none)
//    and no Transfer-Encoding that the server would not frame itself;
//  - fed in two pieces, as a socket delivers it, a head is handed on the
//    same, or refused either way;
//  - the pipeline answers 400 to two Host headers and to an absolute-form
//    target naming another authority; it runs a token row only for the
//    exact "Bearer <token>" as the first Authorization value, the command
//    row only for POST /api/v1/command, and no window row at all (no
//    session or ticket exists); it answers only 400, 401, 403, 404 or 405.
//
// "@TOKEN@" and "@ADDR@" in the input become this process's token and
// service address, so the seeds (and what grows from them) reach the paths
// behind those checks in every run.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/head.h"
#include "http/head_parser.h"
#include "oslayer/os.h"
#include "platform/paths.h"
#include "service/server.h"
#include "service/token.h"

namespace {

using namespace brelt;

void check(bool ok) {
  if (!ok) std::abort();
}

service::Server& theServer() {
  static service::Server* srv = [] {
    std::filesystem::path dir = platform::TempDir() / ("brelt-fuzz-http-" + std::to_string(::getpid()));
    service::Config cfg;
    cfg.Privileged = std::make_shared<oslayer::NotImpl>("windows");
    cfg.TokenPath = dir / "service-token";
    cfg.Logger = log::Logger::Discard();
    auto made = service::Server::New(std::move(cfg));
    // The token lives in memory; nothing needs its file.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!made.has_value()) std::abort();
    return made->release();
  }();
  return *srv;
}

std::string substitute(std::string s, std::string_view mark, std::string_view value) {
  for (size_t at = s.find(mark); at != std::string::npos; at = s.find(mark, at + value.size())) {
    s.replace(at, mark.size(), value);
  }
  return s;
}

bool lineSafe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// The same bytes arriving in two reads, as the server's parser sees a slow
// client: what the first put left unconsumed is handed again with the rest.
http::Head parseInTwo(std::string_view bytes, size_t split, const http::HeadLimits& limits) {
  http::detail::RequestParser parser;
  http::detail::PrepareParser(parser, limits);
  http::detail::HeadFeed feed(parser, limits);
  boost::system::error_code ec;
  size_t used = feed.Put(bytes.substr(0, split), ec);
  if (ec == boost::beast::http::error::need_more) used += feed.Put(bytes.substr(used), ec);
  if (ec == boost::beast::http::error::need_more) http::detail::PutEnd(parser, ec);
  http::Head head;
  head.size = used;
  head.refusal = http::detail::HeadRefusal(ec, parser);
  head.complete = parser.is_header_done();
  if (head.refusal == 0 && head.complete) head.request = http::detail::RequestFromHead(parser);
  return head;
}

void checkHead(const http::Head& h, std::string_view bytes, const http::HeadLimits& limits) {
  check(h.refusal == 0 || h.refusal == 400 || h.refusal == 413 || h.refusal == 431 || h.refusal == 501);
  if (h.refusal != 0 || !h.complete) return;
  const http::Request& r = h.request;
  check(h.size <= bytes.size() && h.size <= limits.maxHeaderBytes);
  check(h.version == 10 || h.version == 11);
  check(!r.method.empty() && !r.path.empty());
  check(r.path.find('?') == std::string::npos);
  check(r.target.find('#') == std::string::npos);
  if (r.target.starts_with('/')) {
    bool hasQuery = r.target.find('?') != std::string::npos;
    check(r.target == r.path + (hasQuery ? "?" + r.query : ""));
  }
  if (auto authority = http::TargetAuthority(r.target)) {
    check(authority->find_first_of("/?") == std::string_view::npos);
  }
  for (const auto& [name, value] : r.headers) {
    check(!name.empty() && lineSafe(name) && name.find(':') == std::string::npos);
    check(lineSafe(value));
  }
  check(!(h.chunked && h.contentLength));
  if (h.contentLength) check(*h.contentLength <= limits.maxBodyBytes);
  if (r.headers.Has("Transfer-Encoding")) check(h.chunked && h.version == 11);
  // Decoding what was escaped gives it back; the decoders take any bytes.
  check(http::QueryUnescape(http::QueryEscape(r.query)) == r.query);
  (void)r.QueryValue("t");
  (void)r.Cookie("brelt_session");
}

void checkAdmission(service::Server& srv, const http::Request& req) {
  const std::string token = srv.Token();
  const std::string& addr = srv.Addr();
  service::Server::Admission a = srv.Admit(req);
  check(a.answer.has_value() != (a.route != nullptr));
  const bool twoHosts = req.headers.Values("Host").size() > 1;
  auto authority = http::TargetAuthority(req.target);
  const bool foreign = authority && *authority != addr;
  const bool bearer = req.Header("Authorization") == "Bearer " + token;
  if (twoHosts || foreign) {
    check(a.answer && a.answer->status == 400);
    return;
  }
  if (a.answer) {
    int st = a.answer->status;
    check(st == 400 || st == 401 || st == 403 || st == 404 || st == 405);
    check(st != 400);
    if (st == 404 || st == 405) check(bearer && a.tokenLayer);
    // The token layer's refusal (the window's own pages carry their policy).
    if (st == 401 && !a.answer->headers.Has("Content-Security-Policy")) {
      check(!bearer && a.answer->headers.Get("WWW-Authenticate") == "Bearer");
    }
    return;
  }
  const service::Route& row = *a.route;
  check(row.path == req.path);
  check(row.method == req.method || (req.method == "HEAD" && row.method == "GET"));
  switch (row.guard) {
    case service::Guard::Token:
      check(bearer && a.tokenLayer);
      break;
    case service::Guard::Envelope:
      check(req.method == "POST" && req.path == "/api/v1/command");
      break;
    case service::Guard::Session:
    case service::Guard::Ticket:
    case service::Guard::None:
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  service::Server& srv = theServer();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes = substitute(std::move(bytes), "@TOKEN@", srv.Token());
  bytes = substitute(std::move(bytes), "@ADDR@", srv.Addr());

  // The service's own caps (http::ServerOptions), then tight ones that the
  // fuzzer's short inputs can cross.
  for (http::HeadLimits limits : {http::HeadLimits{}, http::HeadLimits{.maxHeaderBytes = 200, .maxBodyBytes = 16}}) {
    http::Head head = http::ParseHead(bytes, limits);
    checkHead(head, bytes, limits);
    size_t split = size == 0 ? 0 : data[0] % (bytes.size() + 1);
    http::Head twice = parseInTwo(bytes, split, limits);
    // A head handed on is the same however it arrived. Which refusal a bad
    // one gets may depend on it: Beast looks for the end of a head that
    // arrives in pieces before it parses what it holds, so a malformed head
    // that never ends may get no answer instead of 400, and one both over
    // the cap and malformed 431 instead of 400.
    const bool accepted = head.refusal == 0 && head.complete;
    check(accepted == (twice.refusal == 0 && twice.complete));
    if (head.refusal != 0 && twice.refusal != 0) {
      check(twice.refusal == head.refusal || twice.refusal == 431 || head.refusal == 431);
    }
    if (accepted) {
      check(twice.size == head.size && twice.request.target == head.request.target &&
            twice.request.method == head.request.method &&
            twice.request.headers.Entries() == head.request.headers.Entries());
      http::Request req = std::move(head.request);
      req.remote = "127.0.0.1:1";
      checkAdmission(srv, req);
    }
  }
  return 0;
}
