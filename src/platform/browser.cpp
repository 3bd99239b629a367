#include "platform/browser.h"

#include "platform/process.h"

namespace brelt::platform {

Status OpenURL(const Context& ctx, std::string_view url) {
  // The opener hands anything it is given to the desktop's file associations,
  // so only web addresses go through: a path or another scheme could start a
  // program.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Failf("не удалось открыть браузер: адрес должен начинаться с http:// или https://: {}", url);
  }
  ProcessSpec spec;
#ifdef _WIN32
  spec.program = "rundll32";
  spec.args = {"url.dll,FileProtocolHandler", std::string(url)};
#else
  spec.program = "xdg-open";
  spec.args = {std::string(url)};
#endif
  auto r = Run(ctx, spec);
  if (!r.has_value()) return FailWrap("не удалось открыть браузер", r.error());
#ifndef _WIN32
  // rundll32's exit code says nothing about the browser; xdg-open's does. Its
  // output is left out: it spans lines and repeats the address, which for the
  // window is a launch ticket that still works for half a minute.
  if (r->exitCode != 0) {
    return Failf("не удалось открыть браузер: xdg-open завершился с кодом {} (адрес окна покажет `brelt window --print`)",
                 r->exitCode);
  }
#endif
  return {};
}

}  // namespace brelt::platform
