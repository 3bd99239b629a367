/*
 * Builds the refusal Route hands back: an empty allow list means that no row has the path.
 */
#include "http/router.h"

#include "base/strings.h"

namespace brelt::http {

Response Unrouted(const std::vector<std::string>& allow) {
  Response res;
  if (allow.empty()) {
    res.Text(404, "404 page not found\n");
    return res;
  }
  res.SetHeader("Allow", strings::Join(allow, ", "));
  res.Text(405, "405 method not allowed\n");
  return res;
}

}  // namespace brelt::http
