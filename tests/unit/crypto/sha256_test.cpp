/*
 * Compares SHA-256 digests with published vectors, first in one call and then through a single
 * hasher fed in pieces.
 */
#include "crypto/sha256.h"

#include <string>

#include <gtest/gtest.h>

#include "crypto/hex.h"

namespace brelt::crypto {
namespace {

struct Sha256Case {
  const char* name;
  std::string input;
  const char* digest;
};

// The 448-bit text is 56 bytes, and with the marker byte and 8-byte length it no longer fits one
// 64-byte block. A million bytes fill exactly 15625 blocks, leaving the padding a block of its
// own.
const Sha256Case kCases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OneShotMatchesStandardVectors) {
  for (const auto& c : kCases) {
    EXPECT_EQ(HexEncode(Sha256(c.input)), c.digest) << c.name;
  }
}

// Pieces of uneven size cross the 64-byte block boundary at every offset.
TEST(Sha256, HasherInPiecesMatchesOneShotAndStartsAfresh) {
  // One hasher serves all the cases, so Finish must reset it or the next digest would be wrong.
  auto h = Sha256Hasher::New();
  ASSERT_TRUE(h.has_value()) << h.error().message();
  for (const auto& c : kCases) {
    std::string_view rest = c.input;
    // Sizes run 1, 2, up to 97, then start again at 1.
    for (size_t piece = 1; !rest.empty(); piece = piece % 97 + 1) {
      size_t n = std::min(piece, rest.size());
      h->Update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(HexEncode(h->Finish()), c.digest) << c.name;
  }
}

}  // namespace
}  // namespace brelt::crypto
