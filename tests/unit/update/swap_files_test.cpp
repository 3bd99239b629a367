#include "update/swap_files.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace brelt::update {
namespace {

namespace fs = std::filesystem;
using brelt::testing::FailsWithSubstr;
using brelt::testing::IsOk;
using brelt::testing::TempDir;
using brelt::testing::WriteFile;

// ReadUpTo hands back one byte past the limit at most, so a caller can tell
// "exactly the limit" from "longer" without reading the rest.
TEST(ReadUpToTest, StopsOneBytePastTheLimit) {
  TempDir dir;
  struct Case {
    size_t size, limit, expected;
  };
  for (const Case& c : {Case{0, 16, 0}, Case{16, 16, 16}, Case{17, 16, 17}, Case{200000, 16, 17},
                        Case{200000, 70000, 70001}, Case{70000, 70000, 70000}}) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, 'x');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    WriteFile(dir / "f", content);
    auto got = ReadUpTo(dir / "f", c.limit);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, content.substr(0, c.expected));
  }
  EXPECT_THAT(ReadUpTo(dir / "absent", 16), FailsWithSubstr("открыть "));
#ifndef _WIN32
  auto endless = ReadUpTo("/dev/zero", 65536);
  ASSERT_THAT(endless, IsOk());
  EXPECT_EQ(endless->size(), 65537u);
#endif
}

// Only names with the given beginnings go; other files, and folders, stay.
TEST(RemoveLeftoversTest, RemovesOnlyThePrefixes) {
  TempDir dir;
  for (const char* name : {".vpn-brelt-new-1", ".vpn-brelt-new-22", "previous-binary.tmp", "brelt.exe", "keep.vpn-brelt-new-1"}) {
    WriteFile(dir / name, "x");
  }
  fs::create_directories(dir / ".vpn-brelt-new-dir");
  RemoveLeftovers(dir.path(), {".vpn-brelt-new-", "previous-binary.tmp"});
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".vpn-brelt-new-dir", "brelt.exe", "keep.vpn-brelt-new-1"}));
  RemoveLeftovers(dir / "absent", {".vpn-brelt-new-"});  // nothing to do, nothing to fail
}

}  // namespace
}  // namespace brelt::update
