#include "platform/browser.h"

#include "platform/paths.h"
#include "platform/process.h"

namespace brelt::platform {

Status OpenPage(const Context& ctx, const std::filesystem::path& page) {
  if (!page.is_absolute() || page.extension() != ".html") {
    return Failf("не удалось открыть браузер: страница должна быть файлом .html с полным путём: {}", PathToUtf8(page));
  }
  ProcessSpec spec;
#ifdef _WIN32
  spec.program = "rundll32";
  spec.args = {"url.dll,FileProtocolHandler", PathToUtf8(page)};
#else
  spec.program = "xdg-open";
  spec.args = {PathToUtf8(page)};
#endif
  auto r = Run(ctx, spec);
  if (!r.has_value()) return FailWrap("не удалось открыть браузер", r.error());
#ifndef _WIN32
  // rundll32's exit code says nothing about the browser; xdg-open's does. Its
  // output spans lines, so only the code goes into the one-line error.
  if (r->exitCode != 0) {
    return Failf("не удалось открыть браузер: xdg-open завершился с кодом {} (адрес окна покажет `brelt window --print`)",
                 r->exitCode);
  }
#endif
  return {};
}

}  // namespace brelt::platform
