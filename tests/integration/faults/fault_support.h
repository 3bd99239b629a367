// What the fault tests share: a check that a text is whole JSON lines (a
// torn tail apart), and sshd options that keep the machine's own shell
// start-up out of the remote commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "base/json.h"
#include "sshd_harness.h"
#include "support/support.h"

namespace brelt::testing {

// The lines of `text` that end with a line feed, and the unended tail (what
// a writer killed in the middle of a line leaves).
struct Lines {
  std::vector<std::string> whole;
  std::string tail;
};

inline Lines SplitLines(std::string_view text) {
  Lines out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    out.whole.emplace_back(text.substr(start, nl - start));
  }
  out.tail = std::string(text.substr(start));
  return out;
}

// The JSON object `text` holds, or none.
inline std::optional<boost::json::object> ParseObject(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.has_value() || !v->is_object()) return std::nullopt;
  return v->as_object();
}

// Bash reads the user's ~/.bashrc before every command sshd runs; the
// machine's own start-up file is no part of these tests and may take
// seconds, so as root (where sshd can have a mount namespace of its own) an
// empty file in `scratch` stands in for it.
inline void KeepShellStartupOut(SSHServerOptions& opts, const std::filesystem::path& scratch) {
#ifndef _WIN32
  const passwd* pw = ::getpwuid(::geteuid());
  if (::geteuid() != 0 || pw == nullptr) return;
  const std::filesystem::path bashrc = std::filesystem::path(pw->pw_dir) / ".bashrc";
  if (!std::filesystem::is_regular_file(bashrc)) return;
  WriteFile(scratch / "empty-bashrc", "");
  opts.binds.emplace_back(scratch / "empty-bashrc", bashrc.string());
#else
  (void)opts;
  (void)scratch;
#endif
}

}  // namespace brelt::testing
