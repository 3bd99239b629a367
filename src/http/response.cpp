/*
 * Fills in a reply so that the last call decides the body: each writer empties the holder it does
 * not use, since a shared body left set would be sent instead.
 */
#include "http/response.h"

namespace brelt::http {

void Response::Write(int code, std::string_view contentType, std::string data) {
  status = code;
  headers.Set("Content-Type", contentType);
  body = std::move(data);
  shared.reset();
}

void Response::WriteShared(int code, std::string_view contentType, std::shared_ptr<const std::string> data) {
  status = code;
  headers.Set("Content-Type", contentType);
  body.clear();
  shared = std::move(data);
}

void Response::Text(int code, std::string_view text) {
  Write(code, "text/plain; charset=utf-8", std::string(text));
}

void Response::Redirect(int code, std::string_view location) {
  status = code;
  // Other headers stay, a Content-Type set earlier included.
  headers.Set("Location", location);
  body.clear();
  shared.reset();
}

}  // namespace brelt::http
