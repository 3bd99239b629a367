/*
 * Pins how new UUIDs and subscription paths are made from random bytes, and how pick keeps drawing
 * until a value is not in use. A RandFunc fills the span it is given, so the tests pass constant,
 * counting or failing sources to make the outcome predictable, and an empty one to use the
 * system's. The last test joins both halves by letting pick draw from NewUUID.
 */
#include <array>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/errors.h"
#include "device/fresh.h"
#include "device/inspect.h"
#include "support/support.h"

namespace brelt::device {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;

// A source that hands out the same bytes every time.
RandFunc constant(uint8_t b) {
  // The byte is captured by value, so the source stays valid after this function returns.
  return [b](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), b);
    return Ok();
  };
}

TEST(NewUUID, VersionAndVariantBitsOverFixedBytes) {
  EXPECT_EQ(NewUUID(constant(0x00)).value(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(NewUUID(constant(0xff)).value(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Multiplying by 17 gives 0x00, 0x11 up to 0xff, so each byte shows its own position. Byte 6
  // turns from 0x66 into 0x46 for the version, while byte 8 is 0x88 and already has the variant
  // bits.
  RandFunc counting = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 17);
    return Ok();
  };
  EXPECT_EQ(NewUUID(counting).value(), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(NewUUID, SystemSourceGivesVersion4WithTheRFCVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = NewUUID({});
    ASSERT_TRUE(u.has_value()) << u.error().message();
    ASSERT_TRUE(validUUID(*u)) << *u;
    // Index 14 is the version digit and index 19 the variant digit, counting the hyphens.
    EXPECT_EQ((*u)[14], '4') << *u;
    EXPECT_NE(std::string_view("89ab").find((*u)[19]), std::string_view::npos) << *u;
    seen.insert(*u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NewSubPath, TwentyFourLowerHexDigits) {
  // Two digits come from each byte, so 24 digits use 12 bytes.
  EXPECT_EQ(NewSubPath(constant(0xab)).value(), "abababababababababababab");
  auto p = NewSubPath({});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 24u);
  EXPECT_EQ(p->find_first_not_of("0123456789abcdef"), std::string::npos) << *p;
}

TEST(Fresh, AFailingSourceIsNamed) {
  RandFunc dry = [](std::span<uint8_t>) -> Status { return Fail("прочитано 3 из 16 байт"); };
  EXPECT_THAT(NewUUID(dry), FailsWithMessage("device: нет случайности: прочитано 3 из 16 байт"));
  EXPECT_THAT(NewSubPath(dry), FailsWithMessage("device: нет случайности: прочитано 3 из 16 байт"));
}

TEST(Pick, SkipsValuesInUseAndGivesUpAfterEightDraws) {
  std::set<std::string> inUse = {"a", "b"};
  std::deque<std::string> seq = {"a", "b", "a", "c", "d"};
  int draws = 0;
  auto next = [&]() -> brelt::Result<std::string> {
    ++draws;
    std::string v = seq.front();
    seq.pop_front();
    return v;
  };
  EXPECT_EQ(pick(next, inUse).value_or(""), "c");
  // "a", "b" and "a" are refused and "c" is taken on the fourth draw, which leaves "d" in the
  // queue.
  EXPECT_EQ(draws, 4);

  // A generator forced to repeat a value in use never yields it.
  draws = 0;
  auto stuck = [&]() -> brelt::Result<std::string> {
    ++draws;
    return std::string("a");
  };
  EXPECT_THAT(pick(stuck, inUse), FailsWith(errNoFreeValue));
  EXPECT_THAT(pick(stuck, inUse), FailsWithMessage("device: не удалось получить незанятое значение"));
  // Both expectations above call pick, and each call uses up its full number of attempts.
  EXPECT_EQ(draws, 2 * kPickAttempts);
}

TEST(Pick, ADrawErrorEndsIt) {
  int draws = 0;
  auto failing = [&]() -> brelt::Result<std::string> {
    ++draws;
    return Fail("device: нет случайности: сломан");
  };
  EXPECT_THAT(pick(failing, {}), FailsWithMessage("device: нет случайности: сломан"));
  // An error from the generator is passed on at once and is not retried like a value in use.
  EXPECT_EQ(draws, 1);
}

TEST(Pick, RepeatingUUIDSourceAgainstTheValuesInUse) {
  // The source repeats the UUID already in use, then gives a new one.
  std::string taken = NewUUID(constant(0x11)).value();
  int calls = 0;
  RandFunc rand = [&](std::span<uint8_t> out) {
    // Calls 0, 1 and 2 repeat the taken bytes and call 3 gives new ones, so four calls in all also
    // show that each UUID asks the source once.
    std::fill(out.begin(), out.end(), calls++ < 3 ? 0x11 : 0x22);
    return Ok();
  };
  auto got = pick([&] { return NewUUID(rand); }, {taken});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, NewUUID(constant(0x22)).value());
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace brelt::device
