// A small HTTP/1.1 client for the program's own loopback service (`brelt
// window` asks it for a launch ticket; tests and benchmarks talk to it).
// Plain http only. A Client keeps its connection open between requests to the
// same host while the server allows it; when a kept connection turns out to
// be closed before any reply, a GET, HEAD or OPTIONS is sent once more on a
// new one.
//
// Every request ends by the earlier of the client's time-out and the
// context's deadline; stopping the context ends it at once. Errors name the
// method and host; a time-out wraps ErrDeadlineExceeded, a stop ErrCanceled.
//
// THREAD-SAFETY: one Client per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/headers.h"

namespace brelt::http {

struct ClientRequest {
  std::string method = "GET";
  // Either a whole address, "http://127.0.0.1:8080/path?query", or host and
  // target separately.
  std::string url;
  std::string host;  // "127.0.0.1:8080"
  std::string target = "/";
  Headers headers;
  std::string body;
  // Reply body bytes kept; a longer body is cut there (and the connection is
  // not kept).
  std::size_t maxBody = 1 << 20;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<ClientResponse> Do(const Context& ctx, const ClientRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelt::http
