// The reply a handler fills in: status, headers (a name may repeat, as
// Set-Cookie does) and body. The server adds Content-Length and the
// connection headers; for HEAD it sends the headers only.
//
// THREAD-SAFETY: a Response belongs to the thread that handles its request.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/request.h"

namespace brelt::http {

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body shared by many replies (the window's page and files, built once
  // per service); when set it is sent instead of `body`.
  std::shared_ptr<const std::string> shared;

  void SetHeader(std::string_view name, std::string_view value) { headers.Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { headers.Add(name, value); }

  // Status, Content-Type and body in one step.
  void Write(int code, std::string_view contentType, std::string data);
  // As Write, with a body shared between replies instead of copied.
  void WriteShared(int code, std::string_view contentType, std::shared_ptr<const std::string> data);
  // A plain-text reply ("text/plain; charset=utf-8").
  void Text(int code, std::string_view text);
  // A redirect to `location` (303, 302, …) without a body.
  void Redirect(int code, std::string_view location);
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace brelt::http
