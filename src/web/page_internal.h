// The page renderer over a template text of the caller's choosing, so tests
// can see how Render reports a template that does not parse.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "web/page.h"

namespace brelt::web {

// Parses `templateText` and fills it from `page`, as Render does with the
// built-in template. Failure: "web: страница: <cause>".
Result<std::string> RenderTemplate(std::string_view templateText, const Page& page);

}  // namespace brelt::web
