// Runs the built brelt executable as a user would, from tests that are
// themselves built for the same platform (natively, or as Windows programs
// under wine).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/process.h"

namespace brelt::testing {

// The folder of the build (brelt lives there); found from this test
// executable's own path: <build>/tests/integration/<test>.
std::filesystem::path BuildDir();
std::filesystem::path SourceDir();
std::filesystem::path BreltPath();

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs brelt with the arguments and extra environment; fails the test when
// the binary cannot be started.
Outcome RunBrelt(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {},
                 const Context& ctx = Context::Background().withTimeout(std::chrono::seconds(60)));

// A fresh folder under the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brelt::testing
