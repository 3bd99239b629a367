/*
 * Checks the hexadecimal normaliser on short strings, then file hashing against files written to a
 * temporary folder. verifyFileHash gets a path and an expected digest and must succeed, report a
 * mismatch, or report that the file could not be opened, which stays distinct from a mismatch.
 */
#include "update/hash.h"

#include <gtest/gtest.h>

#include "support/support.h"
#include "update/errors.h"

namespace brelt::update {
namespace {

using brelt::testing::FailsWith;
using brelt::testing::FailsWithSubstr;
using brelt::testing::IsOk;
using brelt::testing::TempDir;

TEST(NormHexTest, Cases) {
  EXPECT_EQ(normHex("00AbFf"), "00abff");
  EXPECT_EQ(normHex(""), "");
  // An odd number of digits gives the same empty string as a non-hex character, so an empty result
  // can mean either refusal or empty input.
  EXPECT_EQ(normHex("abc"), "");
  EXPECT_EQ(normHex("zz"), "");
  EXPECT_EQ(normHex(" ab"), "");
}

// SHA-256("abc") from FIPS 180-2.
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(VerifyFileHashTest, EitherCaseMatchesAndNonHexNever) {
  TempDir dir;
  brelt::testing::WriteFile(dir / "f", "abc");
  EXPECT_EQ(sha256Hex("abc"), kAbc);
  EXPECT_THAT(verifyFileHash(dir / "f", kAbc), IsOk());
  std::string upper = kAbc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(verifyFileHash(dir / "f", upper), IsOk());
  // With 65 digits, a correct 64-digit beginning is not enough.
  EXPECT_THAT(verifyFileHash(dir / "f", std::string(kAbc) + "0"),
              ::testing::AllOf(FailsWith(ErrHashMismatch),
                               brelt::testing::FailsWithMessage(
                                   "обновление: хэш скачанного бинарника не совпадает с манифестом")));
  EXPECT_THAT(verifyFileHash(dir / "f", ""), FailsWith(ErrHashMismatch));
}

TEST(VerifyFileHashTest, LargeFileStreamsInPieces) {
  TempDir dir;
  // That is 204817 bytes, an odd length, so reading in even-sized blocks ends with a partial one.
  std::string big(200 * 1024 + 17, 'q');
  brelt::testing::WriteFile(dir / "big", big);
  EXPECT_THAT(verifyFileHash(dir / "big", sha256Hex(big)), IsOk());
}

TEST(VerifyFileHashTest, MissingFileIsNotAMismatch) {
  TempDir dir;
  auto st = verifyFileHash(dir / "absent", kAbc);
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().is(ErrHashMismatch));
  EXPECT_THAT(st, FailsWithSubstr("открыть "));
}

}  // namespace
}  // namespace brelt::update
