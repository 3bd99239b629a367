// What every test folder shares: a temporary folder removed at the end,
// environment changes undone at the end (seen by this process and by the
// children it starts, on both builds), whole-file helpers, the example
// profile, and GoogleMock matchers for Result/Status values.
//
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, FailsWith(ErrNoStore));          // identity through wrapping
//   EXPECT_THAT(r, FailsWithMessage("service: …"));  // the exact one-line text
//
// THREAD-SAFETY: ScopedEnv changes the process environment; use it only while
// no other thread of the test reads the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gmock/gmock.h>

#include "base/error.h"

namespace brelt::testing {

// A fresh folder under the system's temporary folder, removed with all it
// holds by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::filesystem::path(name); }

 private:
  std::filesystem::path path_;
};

// Sets a variable (or removes it, with nullopt) and restores the earlier
// state at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets or removes one variable for this process and its children.
void SetEnv(const std::string& name, const std::optional<std::string>& value);
// The variable's value; nullopt when it is not set.
std::optional<std::string> LookupEnv(const std::string& name);

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);
// Replaces the file's content (creating folders on the way); fails the test
// when the write fails.
void WriteFile(const std::filesystem::path& p, std::string_view bytes);

// The source tree (BRELT_SOURCE_DIR from ctest, else the compiled-in path).
std::filesystem::path SourceDir();
// examples/client.json of the source tree, and its text.
std::filesystem::path ExampleProfilePath();
std::string ExampleProfileText();

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

MATCHER_P(FailsWith, sentinel, "fails with \"" + ::testing::PrintToString(sentinel.message()) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().is(sentinel);
}

MATCHER_P(FailsWithMessage, message, "fails with the message " + ::testing::PrintToString(std::string(message))) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == std::string_view(message);
}

MATCHER_P(FailsWithSubstr, part, "fails with a message containing " + ::testing::PrintToString(std::string(part))) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return arg.error().message().find(std::string_view(part)) != std::string::npos;
}

}  // namespace brelt::testing
