#include "harness.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/paths.h"

namespace brelt::testing {

std::filesystem::path BuildDir() {
  auto exe = platform::ExecutablePath();
  if (!exe.has_value()) return {};
  return exe->parent_path().parent_path().parent_path();
}

std::filesystem::path SourceDir() {
  // The build folder sits at <source>/build/<preset> unless configured elsewhere.
  std::string env = platform::GetEnv("BRELT_SOURCE_DIR");
  if (!env.empty() && std::filesystem::exists(platform::Utf8ToPath(env))) return platform::Utf8ToPath(env);
  return BuildDir().parent_path().parent_path();
}

std::filesystem::path BreltPath() {
#ifdef _WIN32
  return BuildDir() / "brelt.exe";
#else
  return BuildDir() / "brelt";
#endif
}

Outcome RunBrelt(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
                 const Context& ctx) {
  platform::ProcessSpec spec;
  spec.program = platform::PathToUtf8(BreltPath());
  spec.args = args;
  spec.extraEnv = env;
  auto r = platform::Run(ctx, spec);
  if (!r.has_value()) {
    ADD_FAILURE() << "brelt не запустился: " << r.error().message();
    return {};
  }
  return Outcome{r->exitCode, r->out, r->err};
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = platform::TempDir() / ("brelt-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace brelt::testing
