// The window's page, its two static files and the launch address. Routed by
// the outer layer of the pipeline (no token); until the window sessions are
// built here, every such request answers as an unknown path.
#include "service/server.h"

namespace brelt::service {

void Server::handleWindow(const http::Request&, http::Response& res) { res.Text(404, "404 page not found\n"); }

}  // namespace brelt::service
