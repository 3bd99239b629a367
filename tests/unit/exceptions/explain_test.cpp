// "Why does this site go this way?" over a store kept in memory (both
// builds): every answer is checked against the list that the same manager
// shows, so the question box and the list cannot tell the user two stories.
#include "exceptions/explain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "exceptions/manager.h"
#include "exceptions/target.h"
#include "support/support.h"
#include "unit/exceptions/memory_store.h"

namespace brelt::exceptions {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;

constexpr std::string_view kExplainBase = "# российское\n5.8.0.0/16\n2a02:6b8::/32\n";

// Fills the store through Add instead of handing it a finished document, so the rules pass the
// same checks and the same merge as the user's own. The base text is given by a callback and the
// store starts empty.
std::unique_ptr<Manager> explainManager(const std::vector<std::pair<std::string, std::string_view>>& entries) {
  auto store = std::make_unique<::brelt::testing::MemoryExceptionsStore>();
  auto m = NewManager(std::move(store), [] { return Result<std::string>(std::string(kExplainBase)); });
  for (const auto& [target, dir] : entries) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. A refused entry is named in the output and the loop goes on.
    EXPECT_TRUE(m->Add(Context::Background(), target, dir).has_value()) << target;
  }
  return m;
}

// Flattens the losing rules to one line each, in the order they came, so a single string
// comparison checks kind, rule, direction, reason and order together. With no losers the result is
// an empty string.
std::string losersOf(const Explanation& e) {
  std::string out;
  for (const auto& l : e.AlsoMatching) out += l.Kind + " " + l.Rule + " " + l.Direction + " — " + l.Reason + "\n";
  return out;
}

// Compares whole strings, so the rule named in an answer must be spelled exactly as the list
// spells it.
bool listHas(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Target and With are not interchangeable: the rule that wins is looked for in Target and the one
// it beats in With. The winner text is not compared here.
bool hasConflict(const Active& a, std::string_view kind, std::string_view target, std::string_view with) {
  return std::any_of(a.Conflicts.begin(), a.Conflicts.end(), [&](const Conflict& c) {
    return c.Kind == kind && c.Target == target && c.With == with;
  });
}

TEST(Covers, DomainsBySuffixNetworksByContainment) {
  struct Case {
    std::string_view rule, target;
    bool want;
  } cases[] = {
      {"example.com", "example.com", true},     {"example.com", "mail.example.com", true},
      {"mail.example.com", "example.com", false}, {"example.com", "notexample.com", false},
      {"10.0.0.0/8", "10.1.2.3/32", true},      {"10.1.0.0/16", "10.0.0.0/8", false},
      {"10.0.0.0/8", "11.0.0.0/8", false},      {"10.0.0.0/8", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(covers(c.rule, c.target), c.want) << c.rule << " " << c.target;
}

// The user's rules: a domain with a more specific subdomain the other way,
// a network inside the base list sent through the protection, and two nested
// networks of different directions.
TEST(Explain, TableOfTargetsAgreesWithTheList) {
  auto m = explainManager({{"example.com", kDirect},
                        {"mail.example.com", kThroughProtection},
                        {"5.8.1.0/24", kThroughProtection},
                        {"10.0.0.0/8", kDirect},
                        {"10.1.0.0/16", kThroughProtection}});
  // Read once, after the last Add. Nothing below changes the rules, so this one view serves for
  // every row of the table.
  auto listed = m->List(Context::Background());
  ASSERT_TRUE(listed.has_value());
  // A reference into the result above, which therefore has to stay alive until the loop ends.
  const Active& view = listed->Active;

  struct Case {
    std::string name, routing, input, target, direction, kind, rule, losers, text;
  } cases[] = {
      {"user rule", "split", "example.com", "example.com", "direct", "user", "example.com", "",
       "example.com идёт напрямую: ваше правило «example.com — напрямую»"},
      {"url with path and port, nested rules", "split", "https://Mail.Example.COM:8443/inbox?x=1#top",
       "mail.example.com", "through-protection", "user", "mail.example.com",
       "user example.com direct — менее конкретное правило\n",
       "mail.example.com идёт через защиту: ваше правило «mail.example.com — через защиту»"},
      {"subdomain of nested rules", "full", "a.mail.example.com", "a.mail.example.com", "through-protection", "user",
       "mail.example.com", "user example.com direct — менее конкретное правило\n",
       "a.mail.example.com идёт через защиту: ваше правило «mail.example.com — через защиту»"},
      {"base network", "split", "5.8.200.7", "5.8.200.7/32", "direct", "base", "5.8.0.0/16", "",
       "5.8.200.7/32 идёт напрямую: сеть 5.8.0.0/16 из базового списка («российское — напрямую»)"},
      {"user rule over base", "split", "http://5.8.1.9:8080/x", "5.8.1.9/32", "through-protection", "user",
       "5.8.1.0/24", "base 5.8.0.0/16 direct — ваше правило сильнее базы\n",
       "5.8.1.9/32 идёт через защиту: ваше правило «5.8.1.0/24 — через защиту»"},
      {"base in the full mode", "full", "5.8.200.7", "5.8.200.7/32", "through-protection", "default",
       "режим «full»: весь трафик — через защиту",
       "base 5.8.0.0/16 direct — в режиме «full» базовый список не действует\n",
       "5.8.200.7/32 идёт через защиту: ваших правил для него нет, а в режиме «full» весь трафик идёт через "
       "защиту"},
      {"default split", "split", "notexample.com", "notexample.com", "through-protection", "default",
       "режим «split»: всё, кроме российских сетей, — через защиту", "",
       "notexample.com идёт через защиту: ваших правил для него нет, в базовом списке его нет, а в режиме «split» "
       "остальное идёт через защиту"},
      {"default full (an empty mode reads as full)", "", "203.0.113.5", "203.0.113.5/32", "through-protection",
       "default", "режим «full»: весь трафик — через защиту", "",
       "203.0.113.5/32 идёт через защиту: ваших правил для него нет, а в режиме «full» весь трафик идёт через "
       "защиту"},
      {"nested networks", "split", "10.1.2.3", "10.1.2.3/32", "through-protection", "user", "10.1.0.0/16",
       "user 10.0.0.0/8 direct — менее конкретное правило\n",
       "10.1.2.3/32 идёт через защиту: ваше правило «10.1.0.0/16 — через защиту»"},
      {"IPv6 address in the base list", "split", "2A02:6B8::1", "2a02:6b8::1/128", "direct", "base", "2a02:6b8::/32",
       "", "2a02:6b8::1/128 идёт напрямую: сеть 2a02:6b8::/32 из базового списка («российское — напрямую»)"},
      {"IPv6 link with port outside the base list", "split", "https://[2001:db8::5]:8443/a", "2001:db8::5/128",
       "through-protection", "default", "режим «split»: всё, кроме российских сетей, — через защиту", "",
       "2001:db8::5/128 идёт через защиту: ваших правил для него нет, в базовом списке его нет, а в режиме «split» "
       "остальное идёт через защиту"},
      {"a network inside a user network", "split", "10.2.0.0/16", "10.2.0.0/16", "direct", "user", "10.0.0.0/8",
       "", "10.2.0.0/16 идёт напрямую: ваше правило «10.0.0.0/8 — напрямую»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m->Explain(Context::Background(), c.input, c.routing);
    // A failed result must not be dereferenced below, so this leaves the whole test and the
    // remaining rows are not run. The trace set above names the row.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Target, c.target);
    // The answer reports the mode that was applied, not the input: an empty mode comes back as
    // "full".
    EXPECT_EQ(got->Routing, c.routing.empty() ? "full" : c.routing);
    EXPECT_EQ(got->Direction, c.direction);
    EXPECT_EQ(got->DecidedBy.Kind, c.kind);
    EXPECT_EQ(got->DecidedBy.Rule, c.rule);
    EXPECT_EQ(losersOf(*got), c.losers);
    EXPECT_EQ(got->Text, c.text);

    // What the list shows for the same rules.
    if (got->DecidedBy.Kind == kByUser) {
      // The deciding rule must stand in the list of its own direction. Base and default answers
      // are left out because they do not come from the user's entries.
      EXPECT_TRUE(listHas(got->Direction == kDirect ? view.Direct : view.Through, got->DecidedBy.Rule));
    }
    for (const auto& l : got->AlsoMatching) {
      // Only rules of opposite directions make a conflict. A less specific rule with the same
      // direction may also match, but the list does not report it.
      if (l.Kind == kByUser && l.Direction != got->Direction) {
        EXPECT_TRUE(hasConflict(view, "nested", got->DecidedBy.Rule, l.Rule)) << l.Rule;
      }
      // The base sends its networks directly, so only a user rule that goes through the protection
      // contradicts it. In the full mode the base can lose to the default instead, and then there
      // is no user rule to look up, hence the check on the deciding kind.
      if (l.Kind == kByBase && got->DecidedBy.Kind == kByUser && got->Direction == kThroughProtection) {
        EXPECT_TRUE(hasConflict(view, "base", got->DecidedBy.Rule, l.Rule)) << l.Rule;
      }
    }
  }
}

// No rules are stored, so each refusal depends on the input alone. Both the error code and the
// exact text are checked, since the same text is shown whether the user asks about a target or
// adds it.
TEST(Explain, RefusalsAreThoseOfAddingAnException) {
  auto m = explainManager({});
  struct Case {
    std::string input, message;
  } cases[] = {
      {"2a02:6b8::1/64", "некорректный адрес: нужен адрес сайта (example.com), IPv4-адрес (203.0.113.5) или сеть "
                         "(10.0.0.0/8)"},
      {"[2a02:6b8::1]:http", "некорректный адрес: после «:» должен быть порт"},
      {"", "некорректный адрес: пусто"},
      {"ftp://example.com", "некорректный адрес: схема \"ftp\" не поддерживается"},
      {"user@example.com", "некорректный адрес: логин в адресе не нужен"},
  };
  for (const auto& c : cases) {
    auto got = m->Explain(Context::Background(), c.input, "split");
    EXPECT_THAT(got, FailsWith(ErrBadTarget)) << c.input;
    EXPECT_THAT(got, FailsWithMessage(c.message)) << c.input;
    // The direction is a valid one, which leaves the target as the only thing Add can refuse.
    EXPECT_THAT(m->Add(Context::Background(), c.input, kDirect), FailsWithMessage(c.message)) << c.input;
  }
}

// Fixes the order of the checks: the target is parsed before the store is looked for. With the
// order reversed, a_b.com would be reported as a missing store and the user would not learn that
// the address is wrong.
TEST(Explain, WithoutAStoreAValidTargetIsErrNoStoreAndABadOneStaysABadTarget) {
  Manager m(nullptr, [] { return Result<std::string>(std::string(kExplainBase)); });
  EXPECT_THAT(m.Explain(Context::Background(), "example.com", "split"), FailsWith(ErrNoStore));
  EXPECT_THAT(m.Explain(Context::Background(), "a_b.com", "split"), FailsWith(ErrBadTarget));
}

TEST(Explain, JSONShape) {
  Active active;
  active.Through = {"5.8.1.0/24"};
  Explanation e = Explain("5.8.1.9/32", active, {*ParseNetwork("5.8.0.0/16")}, "split");
  EXPECT_EQ(json::Encode(e),
            R"({"target":"5.8.1.9/32","routing":"split","direction":"through-protection",)"
            R"("decided_by":{"kind":"user","rule":"5.8.1.0/24"},)"
            R"("also_matching":[{"kind":"base","rule":"5.8.0.0/16","direction":"direct",)"
            R"("reason":"ваше правило сильнее базы"}],)"
            R"("text":"5.8.1.9/32 идёт через защиту: ваше правило «5.8.1.0/24 — через защиту»"})");
}

}  // namespace
}  // namespace brelt::exceptions
