#include "web/page.h"

#include <array>
#include <vector>

#include "embedded_files.h"
#include "web/html_template.h"
#include "web/page_internal.h"
#include "web/utf8.h"

namespace brelt::web {
namespace {

// The placeholders of index.html.tmpl, in the order `fill` passes their values.
std::vector<std::string> placeholderNames() {
  return {"Brand", "ClientName", "Domain", "Version", "Token", "InitialA", "InitialB"};
}

const Result<HtmlTemplate>& parsedTemplate() {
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

std::pair<std::string, std::string> Initials(std::string_view brand) {
  if (brand.empty()) return {"•", ""};
  size_t pos = 0;
  const char32_t first = DecodeChar(brand, pos);
  if (first == kReplacementChar) return {"•", ""};

  std::string a;
  AppendUtf8(a, ToUpper(first));
  if (pos == brand.size()) return {a, ""};

  const size_t restStart = pos;
  while (pos < brand.size()) {
    const char32_t c = DecodeChar(brand, pos);
    if (IsUpper(c)) {
      std::string b;
      AppendUtf8(b, c);
      return {a, b};
    }
  }
  pos = restStart;
  std::string b;
  AppendUtf8(b, ToLower(DecodeChar(brand, pos)));
  return {a, b};
}

std::optional<AssetFile> Asset(std::string_view name) {
  for (const StaticFile& f : kStaticFiles) {
    if (f.name != name) continue;
    const auto bytes = EmbeddedFile(f.name);
    if (!bytes) return std::nullopt;
    return AssetFile{*bytes, f.contentType};
  }
  return std::nullopt;
}

}  // namespace brelt::web
