/*
 * Pins how client.env text is parsed, edited and checked before a device may be added to it. Text
 * goes in through envDoc::parseEnv; the EnvDoc tests look at the document's lines, values and
 * bytes, and the Inspect tests hand the document to inspect and look at the lists and in-use sets
 * it returns, or at its refusal. The last test checks validUUID by itself. Each test builds its
 * own text, so no server or state is shared between them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/env_doc.h"
#include "device/errors.h"
#include "device/inspect.h"
#include "device_testing.h"
#include "support/support.h"

namespace brelt::device {
namespace {

using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace ::brelt::device::testing;

// A final newline ends the last line and opens no new one, so "A=1\n" is one line and "A=1\n\n" is
// two. bytes() ends every line with a newline, so "A=1" comes back one byte longer, while the
// other inputs here come back unchanged. A carriage return stays part of its line.
TEST(EnvDoc, LinesKeepEverythingAndRoundTrip) {
  struct Case {
    std::string_view in;
    std::vector<std::string> lines;
    std::string_view out;
  } cases[] = {
      {"", {}, ""},
      {"\n", {""}, "\n"},
      {"A=1", {"A=1"}, "A=1\n"},
      {"A=1\n", {"A=1"}, "A=1\n"},
      {"A=1\n\n", {"A=1", ""}, "A=1\n\n"},
      {"# c\n  B = 2 \r\nA=1\n", {"# c", "  B = 2 \r", "A=1"}, "# c\n  B = 2 \r\nA=1\n"},
  };
  for (const auto& c : cases) {
    envDoc d = envDoc::parseEnv(c.in);
    EXPECT_EQ(d.lines(), c.lines) << c.in;
    EXPECT_EQ(d.bytes(), c.out) << c.in;
  }
}

TEST(EnvDoc, GetStripsOnePairOfMatchingQuotes) {
  envDoc d = envDoc::parseEnv(
      "D=\"dq\"\nS='sq'\nM=\"mixed'\nQ=\"\nE=\nI=\"\"x\"\"\nNAME_LONGER=no\n#C=commented\n UUID=indented\nX=a=b\n");
  // A name that is absent, commented out or indented reads as empty, not as an error; "<err>"
  // would appear only if get failed. A lone quote is no pair and stays, two pairs lose just the
  // outer one, and the value starts after the first "=", so X gives "a=b".
  struct Case {
    std::string_view name, want;
  } cases[] = {{"D", "dq"},          {"S", "sq"}, {"M", "\"mixed'"}, {"Q", "\""}, {"E", ""},
               {"I", "\"x\""},       {"NAME", ""}, {"C", ""},        {"UUID", ""}, {"X", "a=b"},
               {"MISSING", ""}};
  for (const auto& c : cases) EXPECT_EQ(d.get(c.name).value_or("<err>"), c.want) << c.name;
}

TEST(EnvDoc, SecondLineForANameIsRefused) {
  envDoc d = envDoc::parseEnv("UUID=a\nX=1\nUUID=b\n");
  // The duplicate is reported when that name is looked up, not while parsing, so X in the same
  // document can still be read.
  EXPECT_THAT(d.get("UUID"), FailsWithMessage("client.env: параметр UUID задан дважды"));
  EXPECT_EQ(d.get("X").value_or(""), "1");
}

TEST(EnvDoc, SetReplacesInPlaceOrAppendsUnquoted) {
  // The text has no final newline on purpose: the appended name must start a line of its own and
  // not run on from TAIL=1.
  envDoc d = envDoc::parseEnv("# head\nDEVICE_UUIDS='a'\nTAIL=1");
  d.set("DEVICE_UUIDS", "a,b");
  d.set("DEVICE_SUB_PATHS", "p,q");
  EXPECT_EQ(d.bytes(), "# head\nDEVICE_UUIDS=a,b\nTAIL=1\nDEVICE_SUB_PATHS=p,q\n");
}

TEST(Inspect, ValuesInUse) {
  std::string text = baseEnv() + fmt::format("DEVICE_UUIDS=\"{},{}\"\nDEVICE_SUB_PATHS='p1,p2'\n", kDev1, kDev2);
  auto st = inspect(envDoc::parseEnv(text));
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_THAT(st->deviceUUIDs, ElementsAre(kDev1, kDev2));
  EXPECT_THAT(st->devicePaths, ElementsAre("p1", "p2"));
  EXPECT_THAT(st->uuidsInUse, UnorderedElementsAre(kMainUUID, kDev1, kDev2));
  // Whole paths are not kept, just one segment: "/xh7/stream" gives "xh7", and SUB_URL gives
  // "s9sub", the segment after the host.
  EXPECT_THAT(st->pathsInUse, UnorderedElementsAre("geo42", "p1", "p2", "xh7", "s9sub"));
}

TEST(Inspect, FirstPathSegments) {
  struct Case {
    std::string xhttp, subURL;
    std::vector<std::string> want;
  } cases[] = {
      {"xh", "https://host", {"", "xh"}},  // no "/" in SUB_URL: nothing from it
      {"//a/b", "host/sub/x", {"", "sub"}},
      {"/only", "https://host/", {"", "only"}},
      {"", "http://host/seg/x", {""}},  // only "https://" is removed: the segment after "http:" is empty
  };
  for (const auto& c : cases) {
    std::string text = fmt::format("ENTRY_SCHEME=reality443\nSUB_MODE=same-host\nXHTTP_PATH={}\nSUB_URL={}\n",
                                   c.xhttp, c.subURL);
    auto st = inspect(envDoc::parseEnv(text));
    ASSERT_TRUE(st.has_value());
    // The expected lists are sorted and free of duplicates because pathsInUse is, so the empty
    // segment appears once however many values produce it.
    EXPECT_EQ(std::vector<std::string>(st->pathsInUse.begin(), st->pathsInUse.end()), c.want) << text;
  }
}

TEST(Inspect, Refusals) {
  std::string base = baseEnv();
  struct Case {
    std::string text;
    std::string message;
    const Error* sentinel;
  } cases[] = {
      {base + "UUID=" + std::string(kDev1) + "\n", "client.env: параметр UUID задан дважды", &ErrBadClientEnv},
      // The first name in reading order is named, not the first line.
      {"GEO_PATH=a\nGEO_PATH=b\nSUB_MODE=x\nSUB_MODE=y\n", "client.env: параметр SUB_MODE задан дважды",
       &ErrBadClientEnv},
      {fmt::format("{}DEVICE_UUIDS={},{}\nDEVICE_SUB_PATHS=p1\n", base, kDev1, kDev2),
       "client.env: списки DEVICE_UUIDS и DEVICE_SUB_PATHS разной длины (2 и 1): сначала их надо выровнять",
       &ErrBadClientEnv},
      {base + "DEVICE_UUIDS=6FA459EA-EE8A-4CA4-894E-DB77E160355E\nDEVICE_SUB_PATHS=p\n",
       "client.env: DEVICE_UUIDS содержит некорректное значение", &ErrBadClientEnv},
      {base + "DEVICE_UUIDS=,\nDEVICE_SUB_PATHS=a,b\n", "client.env: DEVICE_UUIDS содержит некорректное значение",
       &ErrBadClientEnv},
      {"ENTRY_SCHEME=xhttp\nSUB_MODE=same-host\n", ErrUnsupportedScheme.message(), &ErrUnsupportedScheme},
      {"ENTRY_SCHEME=reality443\nSUB_MODE=cdn\n", ErrUnsupportedScheme.message(), &ErrUnsupportedScheme},
      {"", ErrUnsupportedScheme.message(), &ErrUnsupportedScheme},
  };
  // The message and the sentinel are checked apart, since several different messages share
  // ErrBadClientEnv. The SUB_MODE case has no ENTRY_SCHEME either, which shows that duplicates are
  // reported ahead of an unsupported scheme.
  for (const auto& c : cases) {
    auto st = inspect(envDoc::parseEnv(c.text));
    EXPECT_THAT(st, FailsWithMessage(c.message)) << c.text;
    EXPECT_THAT(st, FailsWith(*c.sentinel)) << c.text;
  }
}

TEST(ValidUUID, AcceptedForm) {
  EXPECT_TRUE(validUUID(kDev1));
  // Only the form counts: version and variant digits are not looked at, so all zeros pass.
  EXPECT_TRUE(validUUID("00000000-0000-0000-0000-000000000000"));
  // The last four strings are 36 characters long, so the length alone cannot reject them; hyphen
  // places and lower-case hex digits have to be checked too.
  for (std::string_view bad : {"", "6fa459ea-ee8a-4ca4-894e-db77e160355", "6fa459ea-ee8a-4ca4-894e-db77e160355ef",
                               "6fa459eaee8a-4ca4-894e-db77e160355e0", "6fa459ea-ee8a-4ca4-894e-db77e160355g",
                               " 6fa459ea-ee8a-4ca4-894e-db77e160355", "6fa459ea_ee8a_4ca4_894e_db77e160355e"}) {
    EXPECT_FALSE(validUUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace brelt::device
