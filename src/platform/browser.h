// Opens an address in the user's default browser.
// Windows: rundll32 url.dll,FileProtocolHandler <url>. Host build: xdg-open <url>.
// A failure is one line that never repeats a web address it was given: the
// window's launch address carries a ticket.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace brelt::platform {

Status OpenURL(const Context& ctx, std::string_view url);

}  // namespace brelt::platform
