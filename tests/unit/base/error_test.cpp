/*
 * Checks what Error::is recognises as errors are copied, wrapped and carried through Result, then
 * that a Context ends at its deadline or with its parent. The first helpers form a failing chain:
 * a sentinel is wrapped by a macro, then by hand, then passed up by the assigning macro. The
 * chainSteps table lists ways to derive one error from another; one test runs it from a sentinel,
 * another from an ordinary error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace brelt {
namespace {

inline const Error ErrTestSentinel{Error::Sentinel, "тестовый страж"};
inline const Error ErrOtherSentinel{Error::Sentinel, "другой страж"};

Status failWithSentinel() { return Fail(ErrTestSentinel); }

Status wrapped() {
  BRELT_TRY_WRAP(failWithSentinel(), "слой 1");
  return Ok();
}

Result<int> doubleWrapped() {
  auto st = wrapped();
  // withCause takes the full message as given and uses the cause for identity, so the cause's text
  // has to be put in by hand; wrap would join the two with a colon.
  if (!st.has_value()) return Fail(Error::withCause("снаружи (" + st.error().message() + ")", st.error()));
  return 1;
}

Result<int> assignThrough() {
  // Passes the error up without adding a layer, so the message the test compares has only the two
  // layers below.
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
  // Built without the Sentinel tag, so equal text must not be enough to match.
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

// Each step builds the next error of a chain from the previous one, the way
// layers of the program do.
struct ChainStep {
  const char* name;
  std::function<Error(const Error&)> apply;
};

const std::vector<ChainStep>& chainSteps() {
  // The first three steps and the last keep the message, the two in the middle build a new one;
  // is() must give the same answer after each.
  static const std::vector<ChainStep> steps = {
      {"copy", [](const Error& e) { return Error(e); }},
      {"move", [](const Error& e) { Error tmp = e; return Error(std::move(tmp)); }},
      {"assign", [](const Error& e) { Error out("заглушка"); out = e; return out; }},
      {"wrap", [](const Error& e) { return Error::wrap("слой", e); }},
      {"withCause", [](const Error& e) { return Error::withCause("своё сообщение (" + e.message() + ")", e); }},
      {"through Result", [](const Error& e) {
         // Here the error goes into a Result and is copied out again, as when a caller picks it
         // up.
         Result<int> r = Fail(e);
         return r.error();
       }},
  };
  return steps;
}

TEST(ErrorTest, SentinelIdentitySurvivesEveryStepAtDepth) {
  // Every step after every other, three rounds deep: 108 layers.
  Error e = ErrTestSentinel;
  int depth = 0;
  for (int round = 0; round < 3; ++round) {
    for (const ChainStep& outer : chainSteps()) {
      for (const ChainStep& inner : chainSteps()) {
        e = inner.apply(outer.apply(e));
        // Counts single steps, two for each pair: 6 × 6 pairs in 3 rounds make 108 pairs, so depth
        // ends at 216.
        depth += 2;
        ASSERT_TRUE(e.is(ErrTestSentinel)) << outer.name << " then " << inner.name << " at depth " << depth;
        ASSERT_FALSE(e.is(ErrOtherSentinel)) << outer.name << " then " << inner.name << " at depth " << depth;
      }
    }
  }
}

TEST(ErrorTest, OrdinaryErrorsHaveNoIdentity) {
  // An ordinary error matches nothing, not even itself or its copy: only
  // sentinels are compared, ordinary errors are told apart by message.
  const Error ordinary("обычная ошибка");
  const Error sameText("обычная ошибка");
  const Error copy = ordinary;
  EXPECT_FALSE(ordinary.is(ordinary));
  EXPECT_FALSE(ordinary.is(copy));
  EXPECT_FALSE(copy.is(ordinary));
  EXPECT_FALSE(ordinary.is(sameText));
  EXPECT_FALSE(ErrTestSentinel.is(ordinary));
  EXPECT_FALSE(ordinary.is(ErrTestSentinel));

  // Built by Fail/Failf, they are no different.
  Status failed = Fail("обычная ошибка");
  Status failedf = Failf("обычная {}", "ошибка");
  EXPECT_FALSE(failed.error().is(failed.error()));
  EXPECT_FALSE(failedf.error().is(failed.error()));
}

TEST(ErrorTest, WrappingAnOrdinaryErrorAddsNoIdentity) {
  const Error ordinary("нет доступа");
  for (const ChainStep& step : chainSteps()) {
    Error built = step.apply(ordinary);
    EXPECT_FALSE(built.is(ordinary)) << step.name;
    // Even compared with itself the result must not match, so no step may turn an ordinary error
    // into a sentinel.
    EXPECT_FALSE(built.is(built)) << step.name;
    EXPECT_FALSE(built.is(ErrTestSentinel)) << step.name;
  }
  // An ordinary layer in the middle of a chain neither hides the sentinel
  // beneath it nor becomes an identity of its own.
  Error middle = Error::withCause("посредник: " + ErrTestSentinel.message(), ErrTestSentinel);
  Error outer = Error::wrap("снаружи", middle);
  EXPECT_TRUE(outer.is(ErrTestSentinel));
  // middle carries the sentinel's identity but has none of its own, and outer also has that
  // identity. The match is refused all the same, so is() must look at whether its argument is
  // itself a sentinel, not at what lies beneath it.
  EXPECT_FALSE(outer.is(middle));
  EXPECT_FALSE(outer.is(ErrOtherSentinel));
}

TEST(ErrorTest, SentinelCopiedIntoALocalIsStillRecognised) {
  Error local = ErrTestSentinel;
  Error other = ErrOtherSentinel;
  // Moving from a local copy must carry the identity along, while ErrOtherSentinel itself stays
  // untouched.
  Error moved = std::move(other);
  Result<int> r = Fail(local);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrTestSentinel));
  EXPECT_TRUE(Error::wrap("слой", local).is(ErrTestSentinel));
  // The local copy also works as the thing asked about.
  EXPECT_TRUE(Error::wrap("слой", ErrTestSentinel).is(local));
  EXPECT_TRUE(moved.is(ErrOtherSentinel));
  EXPECT_FALSE(moved.is(local));
}

TEST(ErrorTest, ResultConvertsWithPlainExpectedKeepingIdentity) {
  // Goes out to std::expected and back, so both conversions have to keep the identity.
  std::expected<int, Error> plain = Result<int>(Fail(ErrTestSentinel));
  Result<int> back = plain;
  ASSERT_FALSE(back.has_value());
  EXPECT_TRUE(back.error().is(ErrTestSentinel));
  Result<long> widened = Result<int>(7);
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(*widened, 7);
  // An empty initialiser means success, not an error with no text.
  Status ok = {};
  EXPECT_TRUE(ok.has_value());
}

TEST(ContextTest, TimeoutEndsAndChildFollowsParentCancel) {
  CancelSource parent;
  // An hour can't run out during the test, so only the parent's cancel can end the child, and
  // err() must name that cause.
  Context child = parent.context().withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.done());
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(ErrCanceled));

  Context shortCtx = Context::Background().withTimeout(std::chrono::milliseconds(1));
  // The 1 ms deadline falls long before the 5 s are over; false tells the caller that the context
  // ended the sleep.
  EXPECT_FALSE(shortCtx.sleepFor(std::chrono::seconds(5)));
  EXPECT_TRUE(shortCtx.done());
  EXPECT_TRUE(shortCtx.err().is(ErrDeadlineExceeded));
}

TEST(ContextTest, CancelSourceChainStopsGrandchildren) {
  CancelSource root;
  CancelSource mid(root.context());
  // Two levels below root, so the cancel has to travel through mid, which nobody cancels directly.
  Context leaf = mid.context().withTimeout(std::chrono::hours(1));
  root.cancel();
  EXPECT_TRUE(leaf.done());
  EXPECT_FALSE(leaf.sleepFor(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace brelt
