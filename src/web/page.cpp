/*
 * Builds the page from the embedded template and serves the static files beside it. Render and
 * CheckTemplate share one parsed copy of the template, while RenderTemplate parses the text it is
 * given; both renderers go through `fill`, which adds the brand's initials to the page's own
 * fields.
 */
#include "web/page.h"

#include <array>
#include <vector>

#include "base/strings.h"
#include "embedded_files.h"
#include "web/html_template.h"
#include "web/page_internal.h"

namespace brelt::web {
namespace {

// The placeholders of index.html.tmpl, in the order `fill` passes their values.
std::vector<std::string> placeholderNames() {
  return {"Brand", "ClientName", "Domain", "Version", "Token", "InitialA", "InitialB"};
}

const Result<HtmlTemplate>& parsedTemplate() {
  // Initialised once, even when several threads arrive together. A failure is kept as well, so
  // later calls report the same error without parsing again.
  static const Result<HtmlTemplate> parsed = []() -> Result<HtmlTemplate> {
    const auto text = EmbeddedFile("index.html.tmpl");
    if (!text) return Fail("шаблон index.html.tmpl не встроен в программу");
    return HtmlTemplate::Parse(*text, placeholderNames());
  }();
  return parsed;
}

struct StaticFile {
  std::string_view name;
  std::string_view contentType;
};

constexpr std::array<StaticFile, 2> kStaticFiles = {{
    {"app.css", "text/css; charset=utf-8"},
    {"app.js", "text/javascript; charset=utf-8"},
}};

Result<std::string> fill(const Result<HtmlTemplate>& tmpl, const Page& page) {
  if (!tmpl.has_value()) return FailWrap("web: страница", tmpl.error());
  // These strings must live until Fill returns, because `values` holds only views of them.
  const auto [initialA, initialB] = Initials(page.Brand);
  const std::array<std::string_view, 7> values = {page.Brand, page.ClientName, page.Domain, page.Version,
                                                  page.Token, initialA,        initialB};
  return tmpl->Fill(values);
}

}  // namespace

Result<std::string> Render(const Page& page) { return fill(parsedTemplate(), page); }

Result<std::string> RenderTemplate(std::string_view templateText, const Page& page) {
  return fill(HtmlTemplate::Parse(templateText, placeholderNames()), page);
}

Status CheckTemplate() {
  const auto& tmpl = parsedTemplate();
  if (!tmpl.has_value()) return FailWrap("web: страница", tmpl.error());
  return Ok();
}

// The first letter in upper case, then the next capital after it or, if there is none, the second
// character in lower case: "fooBar" gives F and B, "foo" gives F and o. A one-letter brand has an
// empty second part.
std::pair<std::string, std::string> Initials(std::string_view brand) {
  const auto [first, firstLen] = strings::DecodeRune(brand);
  if (first == strings::kRuneError) return {"•", ""};

  std::string a;
  strings::AppendRune(a, strings::ToUpper(first));
  const std::string_view rest = brand.substr(firstLen);
  if (rest.empty()) return {a, ""};

  for (std::string_view tail = rest; !tail.empty();) {
    const auto [c, len] = strings::DecodeRune(tail);
    if (strings::IsUpper(c)) return {a, std::string(tail.substr(0, len))};
    tail.remove_prefix(len);
  }
  std::string b;
  strings::AppendRune(b, strings::ToLower(strings::DecodeRune(rest).first));
  return {a, b};
}

std::optional<AssetFile> Asset(std::string_view name) {
  for (const StaticFile& f : kStaticFiles) {
    // Only names in the table reach EmbeddedFile, so asking for index.html.tmpl yields nothing
    // although it is embedded too.
    if (f.name != name) continue;
    const auto bytes = EmbeddedFile(f.name);
    if (!bytes) return std::nullopt;
    return AssetFile{*bytes, f.contentType};
  }
  return std::nullopt;
}

}  // namespace brelt::web
