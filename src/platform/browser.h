// Opens a page of the program's own, a local HTML file, in the user's default
// browser. Windows: rundll32 url.dll,FileProtocolHandler <file>. Host build:
// xdg-open <file>.
//
// A file and not a web address: whatever stands on a command line every
// local user can read (/proc/<pid>/cmdline, the process list), and the
// window's launch address carries a ticket that opens the window. The page
// holds the address instead, in the user's own folder.
#pragma once

#include <filesystem>

#include "base/context.h"
#include "base/error.h"

namespace brelt::platform {

// Only an absolute path of a ".html" file goes to the opener: it hands
// anything to the desktop's file associations, and another kind of file could
// start a program. The opener itself is waited for (rundll32 returns once it
// has handed the file on; xdg-open may take as long as the browser's start);
// a failure is one line.
Status OpenPage(const Context& ctx, const std::filesystem::path& page);

}  // namespace brelt::platform
