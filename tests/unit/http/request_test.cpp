/*
 * Checks the parsing that handlers rely on: the split of a request target into path and query,
 * lookup of query values and cookies, the body limit, and the header collection. Requests are
 * filled in by hand, so no server or socket takes part. The cases lean on malformed, repeated and
 * look-alike input, where the first match or the untouched bytes must come back.
 */
#include "http/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/headers.h"
#include "support/support.h"

namespace brelt::http {
namespace {

TEST(SplitTarget, PathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  } cases[] = {
      {"/launch?t=abc", "/launch", "t=abc"},
      {"/api/v1/ping", "/api/v1/ping", ""},
      {"/a?", "/a", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/p%69ng", "/p%69ng", ""},  // no decoding: routes match the bytes sent
      {"http://127.0.0.1:5/x?y=1", "/x", "y=1"},
      {"http://127.0.0.1:5", "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path, query;
    SplitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

// The authority check and the path split cut an absolute-form target at
// the same byte: what one drops, the other compares.
TEST(TargetAuthority, IsWhatSplitTargetDrops) {
  struct Case {
    const char* target;
    std::optional<std::string_view> authority;
    const char* path;
  } cases[] = {
      {"/x", std::nullopt, "/x"},
      {"//evil/x", std::nullopt, "//evil/x"},
      {"*", std::nullopt, "*"},
      {"127.0.0.1:5", std::nullopt, "127.0.0.1:5"},
      {"http://127.0.0.1:5/x?y", "127.0.0.1:5", "/x"},
      {"http://127.0.0.1:5?y/z", "127.0.0.1:5", "/"},
      {"http://127.0.0.1:5", "127.0.0.1:5", "/"},
      {"http:///x", "", "/x"},
      {"HTTP://u@127.0.0.1:5/a", "u@127.0.0.1:5", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(TargetAuthority(c.target), c.authority);
    std::string path, query;
    SplitTarget(c.target, path, query);
    EXPECT_EQ(path, c.path);
  }
}

TEST(Request, QueryValueTakesFirstDecodedValue) {
  Request r;
  // For `t`, %2F becomes a slash and the plus a space, giving "a/b c"; the second `t` is ignored.
  // Broken escapes such as %zz and a cut-off %4 stay as they were sent.
  r.query = "x=1&t=a%2Fb+c&t=second&empty=&bare&bad=%zz%4";
  EXPECT_EQ(r.QueryValue("t"), "a/b c");
  EXPECT_EQ(r.QueryValue("x"), "1");
  EXPECT_EQ(r.QueryValue("empty"), "");
  EXPECT_EQ(r.QueryValue("bare"), "");
  EXPECT_EQ(r.QueryValue("bad"), "%zz%4");
  EXPECT_EQ(r.QueryValue("missing"), "");
}

TEST(Request, QueryEscapeRoundTrips) {
  // Unescaped, the & would end the value early and the + would come back as a space. The last
  // letter is outside ASCII and must survive the round trip byte by byte.
  const std::string raw = "a b/c?d=e&f+g~._-ё";
  Request r;
  r.query = "t=" + QueryEscape(raw);
  EXPECT_EQ(r.QueryValue("t"), raw);
  EXPECT_EQ(QueryEscape("0aZ-._~"), "0aZ-._~");
  EXPECT_EQ(QueryEscape(" /"), "%20%2F");
}

TEST(Request, CookieFindsFirstByNameAcrossHeaders) {
  Request r;
  // `brelt_session_x` begins with the name looked up below, so a prefix match would wrongly return
  // "no". The search has to go on to the second header, drop the spaces and quotes, and stop at
  // the first match.
  r.headers.Add("cookie", "other=1; brelt_session_x=no");
  r.headers.Add("Cookie", " brelt_session=\"abc\" ; brelt_session=later");
  EXPECT_EQ(r.Cookie("brelt_session"), "abc");
  EXPECT_EQ(r.Cookie("other"), "1");
  EXPECT_EQ(r.Cookie("none"), "");
}

TEST(Request, ReadBodyRefusesABodyOverTheLimit) {
  Request r;
  r.body = "0123456789";
  // The limit is inclusive: ten bytes pass at 10 and fail at 9 with an error, not with a shortened
  // body.
  EXPECT_THAT(r.ReadBody(9), brelt::testing::FailsWith(ErrBodyTooLarge));
  auto whole = r.ReadBody(10);
  ASSERT_THAT(whole, brelt::testing::IsOk());
  EXPECT_EQ(*whole, "0123456789");
}

TEST(Headers, CaseInsensitiveFirstValueAndRepeats) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("X-One", "1");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  // Set replaces both earlier values, though they were added under other spellings of the name.
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Remove("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(h.Get("X-One"), "");
}

}  // namespace
}  // namespace brelt::http
