/*
 * Checks how latency samples become a verdict: the level depends on the median and on how many
 * attempts were answered, and the detail quotes both with the best and worst sample.
 */
#include "diag/latency.h"

#include <vector>

#include <gtest/gtest.h>

namespace brelt::diag {
namespace {

TEST(Latency, Verdicts) {
  struct Case {
    const char* name;
    std::vector<int64_t> samples;
    int attempts;
    Level level;
    std::string detail;
  };
  // Sorted, the four samples are 10, 20, 30, 40 and the median is index 4 / 2 = 2, so 30. One
  // unanswered attempt is enough for Warn there; with every attempt answered, 300 is still Ok and
  // 301 is Warn.
  const Case cases[] = {
      {"none answered", {}, 5, Level::Bad, "сервер не ответил ни на одну из 5 попыток"},
      {"even count takes the upper middle; one unanswered", {40, 10, 30, 20}, 5, Level::Warn,
       "медиана 30 мс, лучший 10, худший 40, ответов 4 из 5"},
      {"all at 301 ms", {301, 301, 301, 301, 301}, 5, Level::Warn,
       "медиана 301 мс, лучший 301, худший 301, ответов 5 из 5"},
      {"all at 300 ms", {300, 300, 300, 300, 300}, 5, Level::Ok,
       "медиана 300 мс, лучший 300, худший 300, ответов 5 из 5"},
      {"odd count, unsorted, one slow outlier", {12, 900, 10, 11, 13}, 5, Level::Ok,
       "медиана 12 мс, лучший 10, худший 900, ответов 5 из 5"},
      {"single sample of one attempt", {0}, 1, Level::Ok, "медиана 0 мс, лучший 0, худший 0, ответов 1 из 1"},
  };
  for (const Case& c : cases) {
    Verdict v = Latency(c.samples, c.attempts);
    EXPECT_EQ(v.ID, "latency") << c.name;
    EXPECT_EQ(v.Title, "Задержка до вашего сервера") << c.name;
    EXPECT_EQ(v.Level, c.level) << c.name;
    EXPECT_EQ(v.Detail, c.detail) << c.name;
    EXPECT_EQ(v.Gate, "") << c.name;
  }
}

TEST(Latency, LeavesTheCallersSamplesAlone) {
  // The samples are unsorted, so an ordering done in place would hand them back as 10, 30, 40.
  const std::vector<int64_t> samples = {40, 10, 30};
  Latency(samples, 3);
  EXPECT_EQ(samples, (std::vector<int64_t>{40, 10, 30}));
}

}  // namespace
}  // namespace brelt::diag
