// The signed command route. Routed by the outer layer of the pipeline (no
// token: the signature is the credential); until the route is built here on
// top of command/route.h, it answers as an unknown path.
#include "service/server.h"

namespace brelt::service {

void Server::handleCommand(const http::Request&, http::Response& res) { res.Text(404, "404 page not found\n"); }

}  // namespace brelt::service
