// Writes the window's page, rendered from sample values, and its two static
// files into a folder, so the page can be looked at and driven in a browser
// without a running service.
//
//   web_render_demo <folder> [--brand B] [--client C] [--domain D] [--version V] [--token T]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "web/page.h"

namespace {

bool writeFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) std::fprintf(stderr, "не удалось записать %s\n", p.string().c_str());
  return static_cast<bool>(out);
}

int usage() {
  std::fprintf(stderr,
               "использование: web_render_demo <каталог> [--brand B] [--client C] [--domain D] [--version V] "
               "[--token T]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::filesystem::path dir = argv[1];
  brelt::web::Page page{"VPN-брельт", "Анна Петрова", "vpn.example.org", "0.0.1",
                        "5f0c6a1d9e3b47c2a8d4e6f1b3c5d7e9a1b2c3d4e5f60718293a4b5c6d7e8f90"};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    std::string* field = opt == "--brand"     ? &page.Brand
                         : opt == "--client"  ? &page.ClientName
                         : opt == "--domain"  ? &page.Domain
                         : opt == "--version" ? &page.Version
                         : opt == "--token"   ? &page.Token
                                              : nullptr;
    if (field == nullptr) return usage();
    *field = argv[i + 1];
  }
  if (argc % 2 != 0) return usage();

  const auto html = brelt::web::Render(page);
  if (!html.has_value()) {
    std::fprintf(stderr, "%s\n", html.error().message().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  bool ok = writeFile(dir / "index.html", *html);
  for (const char* name : {"app.css", "app.js"}) {
    const auto asset = brelt::web::Asset(name);
    ok = asset.has_value() && writeFile(dir / name, asset->Bytes) && ok;
  }
  return ok ? 0 : 1;
}
