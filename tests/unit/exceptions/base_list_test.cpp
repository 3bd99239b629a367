/*
 * Checks the parser of a network list that holds one network or address per line, with # comments
 * and blank lines between them. ParseBase gives the networks in file order, their count and the
 * SHA-256 of the raw bytes. A single bad line fails the whole list.
 */
#include "exceptions/base_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace brelt::exceptions {
namespace {

using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::IsOk;

std::vector<std::string> texts(const BaseList& b) {
  std::vector<std::string> out;
  for (const auto& n : b.networks) out.push_back(n.String());
  return out;
}

TEST(ParseBase, NetworksInFileOrderMaskedWithHash) {
  std::string file =
      "# Российские сети\n"
      "\n"
      "5.8.1.1/16\r\n"
      "  77.88.55.60   # яндекс\n"
      "\t# только комментарий\n"
      "2a02:6b8::/32\n"
      "fe80::1%eth0\n"
      "2a02:6B8:0:1::feed\n"
      "95.163.0.0/16";
  auto r = ParseBase(file);
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(texts(*r), ::testing::ElementsAre("5.8.0.0/16", "77.88.55.60/32", "2a02:6b8::/32", "fe80::1/128",
                                                "2a02:6b8:0:1::feed/128", "95.163.0.0/16"));
  EXPECT_EQ(r->count, 6);
  // sha256 of the bytes as given, checked against a known digest.
  EXPECT_EQ(ParseBase("1.2.3.0/24\n")->sha256, "7179d5c23a29625799df8a2e0e6409b78ac6bf6ad09e0dabf5db6b92b7d581b2");
}

TEST(ParseBase, CountIsNetworksNotLines) {
  std::string file;
  for (int i = 0; i < 10; ++i) file += "# comment\n";
  file += "1.0.0.0/8\n2.0.0.0/8\n3.0.0.0/8\n";
  auto r = ParseBase(file);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->count, 3);
}

TEST(ParseBase, Errors) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "база ru.txt пуста"},
      {"# a\n\n   \n# b", "база ru.txt пуста"},
      {"1.0.0.0/8\n# x\nnot-a-network\n", "база ru.txt, строка 3: не сеть и не адрес"},
      {"1.2.3.4/33\n", "база ru.txt, строка 1: не сеть и не адрес"},
      {"1.2.3.4/08\n", "база ru.txt, строка 1: не сеть и не адрес"},
      {"1.2.3.4/+8\n", "база ru.txt, строка 1: не сеть и не адрес"},
      {"fe80::/10%eth0\n", "база ru.txt, строка 1: не сеть и не адрес"},
      {"01.2.3.4\n", "база ru.txt, строка 1: не сеть и не адрес"},
  };
  for (const auto& c : cases) EXPECT_THAT(ParseBase(c.in), FailsWithMessage(c.want)) << c.in;
}

TEST(ParseBase, LineBound) {
  std::string atBound = "1.0.0.0/8" + std::string((1 << 20) - 9, ' ') + "\n2.0.0.0/8\n";
  auto ok = ParseBase(atBound);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->count, 2);
  std::string over = "1.0.0.0/8\n" + std::string((1 << 20) + 1, ' ') + "\n2.0.0.0/8\n";
  auto r = ParseBase(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("база ru.txt: "));
}

}  // namespace
}  // namespace brelt::exceptions

namespace brelt::exceptions {
namespace {

TEST(ParseBase, TheExampleListParses) {
  std::string bytes = testing::ReadFile(testing::SourceDir() / "examples" / "ru.txt");
  ASSERT_FALSE(bytes.empty());
  auto r = ParseBase(bytes);
  ASSERT_THAT(r, testing::IsOk());
  // A lower bound lets entries of the list change while still catching one that is cut short.
  EXPECT_GT(r->count, 5000);
}

}  // namespace
}  // namespace brelt::exceptions
