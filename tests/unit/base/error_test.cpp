#include "base/error.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace brelt {
namespace {

inline const Error ErrTestSentinel{"тестовый страж"};
inline const Error ErrOtherSentinel{"другой страж"};

Status failWithSentinel() { return Fail(ErrTestSentinel); }

Status wrapped() {
  BRELT_TRY_WRAP(failWithSentinel(), "слой 1");
  return Ok();
}

Result<int> doubleWrapped() {
  auto st = wrapped();
  if (!st.has_value()) return Fail(Error::withCause("снаружи (" + st.error().message() + ")", st.error()));
  return 1;
}

Result<int> assignThrough() {
  BRELT_ASSIGN_OR_RETURN(int v, doubleWrapped());
  return v + 1;
}

TEST(ErrorTest, SentinelIdentitySurvivesCopiesAndWrapping) {
  auto r = assignThrough();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrTestSentinel));
  EXPECT_FALSE(r.error().is(ErrOtherSentinel));
  EXPECT_EQ(r.error().message(), "снаружи (слой 1: тестовый страж)");
}

TEST(ErrorTest, IdentityIsTheAddressNotTheText) {
  Error sameText("тестовый страж");
  EXPECT_FALSE(sameText.is(ErrTestSentinel));
  Error copy = ErrTestSentinel;
  EXPECT_TRUE(copy.is(ErrTestSentinel));
  EXPECT_TRUE(ErrTestSentinel.is(copy));
}

TEST(ErrorTest, WrapFormatsPrefixColonCause) {
  Error e = Error::wrap("service: файл токена", Error("нет доступа"));
  EXPECT_EQ(e.message(), "service: файл токена: нет доступа");
}

TEST(ContextTest, TimeoutEndsAndChildFollowsParentCancel) {
  CancelSource parent;
  Context child = parent.context().withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.done());
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(ErrCanceled));

  Context shortCtx = Context::Background().withTimeout(std::chrono::milliseconds(1));
  EXPECT_FALSE(shortCtx.sleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(shortCtx.done());
  EXPECT_TRUE(shortCtx.err().is(ErrDeadlineExceeded));
}

TEST(ContextTest, CancelSourceChainStopsGrandchildren) {
  CancelSource root;
  CancelSource mid(root.context());
  Context leaf = mid.context().withTimeout(std::chrono::hours(1));
  root.cancel();
  EXPECT_TRUE(leaf.done());
  EXPECT_FALSE(leaf.sleepFor(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace brelt
