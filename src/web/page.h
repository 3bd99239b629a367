// The window's page and its two static files, compiled into the program.
//
// The service's window handler renders the page for one window from a few
// values (Render) after it has checked the window session, and hands out the
// style sheet and the script by name (Asset). Everything that depends on the
// state of the protection is filled in later by the script from the JSON
// routes; the page itself changes only with these values.
//
// THREAD-SAFETY: the parsed template and the files are read-only for the life
// of the process; Render, Initials and Asset may run on any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace brelt::web {

// The values a page is rendered from, all plain text; Render escapes each of
// them for the place it lands in.
struct Page {
  std::string Brand;       // brand name
  std::string ClientName;  // the client's display name
  std::string Domain;
  std::string Version;     // the program's version string
  std::string Token;       // the service's bearer token; lands only in the brelt-token meta
  // How the user gets a new window on this desktop, as the end of a sentence
  // ("откройте «VPN-брельт» в меню «Пуск»"); empty: the command line's way.
  std::string ReopenHint;
};
using PageData = Page;

// The page as HTML. Fails only when the built-in template did not parse:
// "web: страница: <cause>".
Result<std::string> Render(const Page& page);

// Parses the built-in template (once per process) and reports its error, so
// the service can refuse to start with a broken build instead of failing
// every window later.
Status CheckTemplate();

// The two letters of the brand mark, cased by Unicode's simple mappings in
// every script (base/strings). An empty brand, or one whose first character
// is not UTF-8, gives "•" and nothing.
std::pair<std::string, std::string> Initials(std::string_view brand);

struct AssetFile {
  std::string_view Bytes;
  std::string_view ContentType;
};

// "app.css" and "app.js", by exactly those names; anything else (the template
// too) is not found.
std::optional<AssetFile> Asset(std::string_view name);

}  // namespace brelt::web
