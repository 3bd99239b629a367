// Tar writing and reading: round trips through our own reader on both
// builds, and GNU tar on the host reading what we write and writing what we
// read.
#include "archive/tar.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "archive/gzip.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/support.h"
#include "unit/archive/raw_tar.h"

namespace brelt::archive {
namespace {

namespace fs = std::filesystem;
using ::brelt::testing::FailsWith;
using ::brelt::testing::FailsWithMessage;
using ::brelt::testing::FailsWithSubstr;
using ::brelt::testing::IsOk;
using ::brelt::testing::RawTarBody;
using ::brelt::testing::RawTarEnd;
using ::brelt::testing::RawTarHeader;
using ::brelt::testing::ReadFile;
using ::brelt::testing::TempDir;
using ::brelt::testing::WriteFile;

// Holds each byte value once, zero and line ends included, so a body treated as text or as a C
// string would come back changed.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// 60 + 1 + 70 + 1 + 90 = 222 bytes, too long for the 100-byte name field of a tar header. Split at
// the last slash it gives 131 and 90 bytes, which fit the ustar prefix (155) and name fields, so
// GNU tar can store it in its ustar format too.
std::string longName() { return std::string(60, 'd') + "/" + std::string(70, 'e') + "/" + std::string(90, 'f'); }

std::vector<File> sampleFiles() {
  // Deliberately not in name order, so the tests see the packer sort. The sizes cover the padding
  // cases: 13 and 856 bytes need it, 0 has no body block, and 512 fills one block with no padding.
  return {
      {"client.json", 0600, "{\n  \"a\": 1\n}\n"},
      {"brelt", 0755, allBytes() + std::string(600, 'x')},
      {"empty", 0644, ""},
      {"exact-block", 0600, std::string(512, 'b')},
      {longName(), 0640, "deep"},
  };
}

// Makes one complete gzip member, so joining two results gives a valid stream of two members.
std::string gzip(std::string_view raw) {
  auto gz = GzipWriter::New();
  EXPECT_THAT(gz, IsOk());
  EXPECT_THAT(gz->Write(raw), IsOk());
  EXPECT_THAT(gz->Close(), IsOk());
  return gz->take();
}

// "%d key=value\n", the length counting its own digits.
std::string paxRecord(std::string_view key, std::string_view value) {
  std::string rest = fmt::format(" {}={}\n", key, value);
  // The length is part of what it measures, so n grows until it agrees with itself. A rest of 98
  // bytes starts at 99; 99 would need 2 + 98 = 100 and 100 would need 3 + 98 = 101, so the loop
  // stops at 101.
  size_t n = rest.size() + 1;
  while (std::to_string(n).size() + rest.size() != n) ++n;
  return std::to_string(n) + rest;
}

// ---------------------------------------------------------------- round trips

TEST(TarRoundTrip, FilesComeBackInNameOrderWithModesAndBytes) {
  auto packed = PackTarGz(sampleFiles());
  ASSERT_THAT(packed, IsOk());
  auto files = ReadTarGz(*packed);
  ASSERT_THAT(files, IsOk());

  std::vector<File> want = sampleFiles();
  // Gives brelt, client.json, the long name, empty, exact-block: the order the other tests here
  // rely on when they name the first and second entries.
  std::sort(want.begin(), want.end(), [](const File& a, const File& b) { return a.Name < b.Name; });
  // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
  ASSERT_EQ(files->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*files)[i].Name, want[i].Name);
    EXPECT_EQ((*files)[i].Mode, want[i].Mode) << want[i].Name;
    EXPECT_EQ((*files)[i].Body, want[i].Body) << want[i].Name;
  }
}

TEST(TarRoundTrip, SameFilesGiveSameBytesAndAFixedGzipHeader) {
  auto a = PackTarGz(sampleFiles());
  auto b = PackTarGz(sampleFiles());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Two packings within the same second would match even with the clock in the gzip header, so the
  // time bytes are also checked for zero below.
  EXPECT_EQ(*a, *b);
  // Magic, deflate, no flags, time 0, system "unknown".
  ASSERT_GE(a->size(), 10u);
  EXPECT_EQ(a->substr(0, 4), std::string("\x1f\x8b\x08\x00", 4));
  EXPECT_EQ(a->substr(4, 4), std::string(4, '\0'));
  EXPECT_EQ(static_cast<unsigned char>((*a)[9]), 255);
}

TEST(TarRoundTrip, StreamingReaderSkipsUnreadBodiesAndReadsInPieces) {
  auto packed = PackTarGz(sampleFiles());
  ASSERT_THAT(packed, IsOk());
  auto r = TarGzReader::FromBytes(*packed);
  ASSERT_THAT(r, IsOk());

  auto first = r->Next();  // "brelt": read only part of it
  ASSERT_THAT(first, IsOk());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Name, "brelt");
  // 256 bytes from allBytes() and 600 of filler.
  EXPECT_EQ((*first)->Size, 856u);
  auto piece = r->Read(10);
  ASSERT_THAT(piece, IsOk());
  EXPECT_EQ(*piece, allBytes().substr(0, 10));

  // Only 10 of the 856 bytes were read, so Next has to pass the other 846 and the 168 bytes of
  // padding up to 1024 to land on the next header.
  auto second = r->Next();
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ((*second)->Name, "client.json");
  auto whole = r->Read(1 << 20);  // more than there is: the body only
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(*whole, "{\n  \"a\": 1\n}\n");

  int rest = 0;
  for (;;) {
    auto h = r->Next();
    ASSERT_THAT(h, IsOk());
    // The end of the archive is a successful result holding no header, not an error, so the two
    // checks can't be merged.
    if (!h->has_value()) break;
    ++rest;
  }
  // The long name, "empty" and "exact-block" are left, their bodies never asked for.
  EXPECT_EQ(rest, 3);
}

TEST(TarRoundTrip, OpensAFileAndNamesAMissingOne) {
  TempDir dir;
  auto packed = PackTarGz(sampleFiles());
  ASSERT_THAT(packed, IsOk());
  WriteFile(dir / "b.tar.gz", *packed);
  auto r = TarGzReader::Open(dir / "b.tar.gz");
  ASSERT_THAT(r, IsOk());
  auto h = r->Next();
  ASSERT_THAT(h, IsOk());
  EXPECT_EQ((*h)->Name, "brelt");

  EXPECT_THAT(TarGzReader::Open(dir / "missing.tar.gz"),
              FailsWithMessage("открыть " + platform::PathToUtf8(dir / "missing.tar.gz") + ": файл не найден"));
  // On POSIX a folder can be opened for reading and fails only at the first read, so it needs a
  // case and a message of its own.
  EXPECT_THAT(TarGzReader::Open(dir.path()),
              FailsWithMessage("открыть " + platform::PathToUtf8(dir.path()) + ": это каталог"));
}

// ---------------------------------------------------------------- writer refusals

TEST(TarWriter, RefusesUnsafeNames) {
  // Backslashes and drive letters are refused on both builds, not just on Windows, because an
  // archive may be unpacked on another system than the one that packed it. The ".." cases put it
  // alone, first, in the middle and last.
  for (std::string name : {"", "/etc/passwd", "\\x", "C:x", "..", "a/../b", "a\\..\\b", "../x", "x/.."}) {
    std::string out;
    TarWriter tw([&](std::string_view b) {
      out += b;
      return Ok();
    });
    EXPECT_THAT(tw.WriteHeader({name, 0600, 0}), FailsWith(ErrUnsafeName)) << name;
    // The name has to be checked before the sink gets its first byte, as output already passed on
    // can't be taken back.
    EXPECT_TRUE(out.empty()) << name;
  }
}

TEST(TarWriter, RefusesNamesOutOfOrderOrRepeated) {
  TarWriter tw([](std::string_view) { return Ok(); });
  ASSERT_THAT(tw.WriteHeader({"b", 0600, 0}), IsOk());
  EXPECT_THAT(tw.WriteHeader({"a", 0600, 0}), FailsWithSubstr("не по порядку"));
  // The comparison must still be with "b", the last name accepted. Had the refused "a" been
  // remembered instead, this repeated "b" would pass as being in order.
  EXPECT_THAT(tw.WriteHeader({"b", 0600, 0}), FailsWithSubstr("не по порядку"));
  EXPECT_THAT(tw.WriteHeader({"c", 0600, 0}), IsOk());
}

TEST(TarWriter, KeepsBodiesToTheirDeclaredSize) {
  TarWriter tw([](std::string_view) { return Ok(); });
  ASSERT_THAT(tw.WriteHeader({"a", 0600, 3}), IsOk());
  // The oversized piece is refused whole and not counted: the "ab" that follows still fits,
  // leaving 2 of the 3 declared bytes written. Both ways of ending the entry, a new header and
  // Close, then report it as short.
  EXPECT_THAT(tw.Write("abcd"), FailsWithSubstr("длиннее заявленных 3 байт"));
  ASSERT_THAT(tw.Write("ab"), IsOk());
  EXPECT_THAT(tw.WriteHeader({"b", 0600, 0}), FailsWithSubstr("короче заявленных 3 байт"));
  EXPECT_THAT(tw.Close(), FailsWithSubstr("короче"));
}

inline const Error ErrDiskFull{Error::Sentinel, "диск полон"};

TEST(TarWriter, SinkFailureIsReturned) {
  // The sink fails at its first call, so the error comes out of WriteHeader itself, and FailsWith
  // checks that its identity is kept, not just its text.
  TarWriter tw([](std::string_view) -> Status { return Fail(ErrDiskFull); });
  EXPECT_THAT(tw.WriteHeader({"a", 0600, 0}), FailsWith(ErrDiskFull));
}

// ---------------------------------------------------------------- reader refusals and bounds

TEST(TarReader, RefusesArchivesWithUnsafeNamesOfAnyType) {
  struct Case {
    std::string name;
    char type;
  };
  // Types '5' (directory) and '2' (symbolic link) are ones the reader skips, yet their names must
  // be checked first. The good entry in front shows that one bad name fails the whole read instead
  // of giving a shorter list.
  for (const Case& c : {Case{"../evil", '0'}, Case{"/etc/cron.d/x", '0'}, Case{"a/../../b", '5'},
                        Case{"../link", '2'}, Case{"C:\\Windows\\x", '0'}}) {
    std::string tar = RawTarHeader("ok", '0', 2) + RawTarBody("hi") + RawTarHeader(c.name, c.type, 0) + RawTarEnd();
    EXPECT_THAT(ReadTarGz(gzip(tar)), FailsWith(ErrUnsafeName)) << c.name;
  }
}

TEST(TarReader, SkipsDirectoriesLinksAndDevices) {
  // A '\0' type is the old mark for a regular file, but with a slash at the end of the name it
  // means a directory. The entry "d/v7" has one zero byte as its magic, which leaves the field
  // blank as in headers older than ustar, and must still be read as a file.
  std::string tar = RawTarHeader("d/", '5', 0) + RawTarHeader("d/link", '2', 0) + RawTarHeader("d/hard", '1', 0) +
                    RawTarHeader("d/dev", '3', 0) + RawTarHeader("d/fifo", '6', 0) + RawTarHeader("d/old-dir/", '\0', 0) +
                    RawTarHeader("d/f", '0', 5) + RawTarBody("hello") + RawTarHeader("d/v7", '\0', 2, std::string_view("\0", 1)) +
                    RawTarBody("v7") + RawTarEnd();
  auto files = ReadTarGz(gzip(tar));
  ASSERT_THAT(files, IsOk());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Name, "d/f");
  EXPECT_EQ((*files)[0].Body, "hello");
  EXPECT_EQ((*files)[1].Name, "d/v7");
}

TEST(TarReader, ReadsPaxPathAndGnuLongName) {
  // Both long-name forms are an extra entry whose body names the entry after it, so "short" and
  // "trunc" must not appear in the result. The GNU body ends with a null that its size counts, 223
  // bytes for a 222-byte name, and the reader has to drop it.
  std::string pax = paxRecord("path", longName());
  std::string tar = RawTarHeader("PaxHeader", 'x', pax.size()) + RawTarBody(pax) + RawTarHeader("short", '0', 1) + RawTarBody("p") +
                    RawTarHeader("././@LongLink", 'L', longName().size() + 1) + RawTarBody(longName() + '\0') +
                    RawTarHeader("trunc", '0', 1) + RawTarBody("g") + RawTarEnd();
  auto files = ReadTarGz(gzip(tar));
  ASSERT_THAT(files, IsOk());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].Name, longName());
  EXPECT_EQ((*files)[0].Body, "p");
  EXPECT_EQ((*files)[1].Name, longName());
  EXPECT_EQ((*files)[1].Body, "g");
}

TEST(TarReader, EnforcesItsLimits) {
  auto packed = PackTarGz({{"a", 0600, std::string(10000, 'a')}, {"b", 0600, "b"}, {"c", 0600, "c"}});
  ASSERT_THAT(packed, IsOk());
  // Three entries against a limit of two; the next line shows that a count equal to the limit
  // passes.
  EXPECT_THAT(ReadTarGz(*packed, Limits{.MaxEntries = 2}), FailsWith(ErrLimit));
  EXPECT_THAT(ReadTarGz(*packed, Limits{.MaxEntries = 3}), IsOk());
  EXPECT_THAT(ReadTarGz(*packed, Limits{.MaxTotalBytes = 4096}), FailsWith(ErrLimit));
  // The exact size of this tar: "a" takes a header and 20 body blocks (10000 bytes padded to
  // 10240), "b" and "c" two blocks each, 25 in all, and 1024 bytes end the archive. The limit is
  // inclusive, so this must pass.
  EXPECT_THAT(ReadTarGz(*packed, Limits{.MaxTotalBytes = 512 * 25 + 1024}), IsOk());

  auto deep = PackTarGz({{longName(), 0600, ""}});
  ASSERT_THAT(deep, IsOk());
  EXPECT_THAT(ReadTarGz(*deep, Limits{.MaxNameLength = 100}), FailsWith(ErrLimit));
}

TEST(TarReader, BombIsCutAtTheTotalLimit) {
  // 64 MiB of zeros inside one entry compress to a few dozen KiB.
  std::string tar = RawTarHeader("bomb", '0', 64u << 20);
  auto gz = GzipWriter::New();
  ASSERT_THAT(gz, IsOk());
  ASSERT_THAT(gz->Write(tar), IsOk());
  std::string zeros(1 << 20, '\0');
  // The 64 pieces add up to the size the header declares, so the entry is whole and only the limit
  // can be the reason for refusal.
  for (int i = 0; i < 64; ++i) ASSERT_THAT(gz->Write(zeros), IsOk());
  ASSERT_THAT(gz->Close(), IsOk());
  // Shows the packed input is smaller than the limit used below, so the limit has to be applied to
  // the unpacked bytes.
  EXPECT_LT(gz->bytes().size(), 1u << 20);
  EXPECT_THAT(ReadTarGz(gz->bytes(), Limits{.MaxTotalBytes = 1 << 20}), FailsWith(ErrLimit));
}

TEST(TarReader, RefusesDamage) {
  auto packed = PackTarGz(sampleFiles());
  ASSERT_THAT(packed, IsOk());
  EXPECT_THAT(ReadTarGz("not gzip at all"), FailsWith(ErrNotGzip));
  EXPECT_THAT(ReadTarGz(""), FailsWith(ErrNotGzip));
  EXPECT_THAT(ReadTarGz(packed->substr(0, packed->size() / 2)), FailsWithSubstr("оборван"));

  std::string badSum = RawTarHeader("a", '0', 0);
  // Changed after the checksum was computed: 'a' to 'b' raises the byte sum by one, and the header
  // no longer matches.
  badSum[0] = 'b';
  EXPECT_THAT(ReadTarGz(gzip(badSum + RawTarEnd())), FailsWithSubstr("контрольная сумма"));
  // The gzip stream is complete here, but the header declares 600 bytes and only 512 follow, so
  // the break must be noticed at the tar level.
  EXPECT_THAT(ReadTarGz(gzip(RawTarHeader("a", '0', 600) + std::string(512, 'x'))), FailsWithSubstr("оборван"));
}

TEST(TarReader, EndsCleanlyWithoutEndMarkerOrAfterIt) {
  // The data stops right at the end of an entry, which counts as a normal end; stopping inside a
  // body, as in the test above, does not.
  std::string tar = RawTarHeader("a", '0', 1) + RawTarBody("a");
  auto files = ReadTarGz(gzip(tar));
  ASSERT_THAT(files, IsOk());
  EXPECT_EQ(files->size(), 1u);
  // Whatever follows the end marker is not read.
  auto more = ReadTarGz(gzip(tar + RawTarEnd() + "garbage"));
  ASSERT_THAT(more, IsOk());
  EXPECT_EQ(more->size(), 1u);
}

TEST(TarReader, ReadsConcatenatedGzipMembers) {
  std::string tar = RawTarHeader("a", '0', 1) + RawTarBody("a") + RawTarHeader("b", '0', 1) + RawTarBody("b") + RawTarEnd();
  // Byte 700 lies inside the body block of "a" (512 to 1023), so one tar block has to be put
  // together from two gzip members.
  std::string twoMembers = gzip(tar.substr(0, 700)) + gzip(tar.substr(700));
  auto files = ReadTarGz(twoMembers);
  ASSERT_THAT(files, IsOk());
  EXPECT_EQ(files->size(), 2u);
}

// ---------------------------------------------------------------- GNU tar (host)

#ifndef _WIN32
platform::ProcessResult runTar(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "tar";
  spec.args = args;
  // The listing prints dates and messages, so a fixed time zone and locale keep its text the same
  // on each host.
  spec.extraEnv = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
  // The limit makes a tar that hangs fail the test instead of blocking the run.
  auto r = platform::Run(Context::Background().withTimeout(std::chrono::seconds(60)), spec);
  EXPECT_THAT(r, IsOk());
  if (!r.has_value()) return platform::ProcessResult{-1, "", ""};
  EXPECT_EQ(r->exitCode, 0) << r->err;
  return *r;
}
#endif

TEST(TarGnu, ListsAndExtractsWhatWeWrite) {
#ifdef _WIN32
  GTEST_SKIP() << "GNU tar is a host tool; under wine the round trips cover the format";
#else
  TempDir dir;
  auto packed = PackTarGz(sampleFiles());
  ASSERT_THAT(packed, IsOk());
  WriteFile(dir / "b.tar.gz", *packed);
  std::string archive = (dir / "b.tar.gz").string();

  auto listed = runTar({"-tvzf", archive});
  EXPECT_EQ(listed.err, "");
  // Compared as exact text, which also pins down what the writer puts in the header: owner and
  // group 0 with no names, and time zero.
  EXPECT_EQ(listed.out,
            "-rwxr-xr-x 0/0             856 1970-01-01 00:00 brelt\n"
            "-rw------- 0/0              13 1970-01-01 00:00 client.json\n"
            "-rw-r----- 0/0               4 1970-01-01 00:00 " + longName() + "\n"
            "-rw-r--r-- 0/0               0 1970-01-01 00:00 empty\n"
            "-rw------- 0/0             512 1970-01-01 00:00 exact-block\n");

  fs::create_directory(dir / "x");
  runTar({"-xzf", archive, "-C", (dir / "x").string()});
  for (const File& f : sampleFiles()) {
    EXPECT_EQ(ReadFile(dir / "x" / f.Name), f.Body) << f.Name;
    auto perms = static_cast<uint32_t>(fs::status(dir / "x" / f.Name).permissions());
    // None of the sample modes has a bit in 0022, so the mask changes nothing here: 0640 stays
    // 0640. For an ordinary user the check needs a umask that clears none of their bits, such as
    // 022.
    EXPECT_EQ(perms & 0777, f.Mode & ~0022u) << f.Name;  // minus the umask tar applies
  }
#endif
}

TEST(TarGnu, ReadsWhatGnuTarWritesInEachFormat) {
#ifdef _WIN32
  GTEST_SKIP() << "GNU tar is a host tool; under wine the round trips cover the format";
#else
  TempDir dir;
  fs::path src = dir / "src";
  WriteFile(src / "top.txt", "top");
  WriteFile(src / longName(), "deep body");
  WriteFile(src / "bin" / "tool", allBytes());
  fs::permissions(src / "bin" / "tool", fs::perms(0755));
  fs::permissions(src / "top.txt", fs::perms(0600));
  // The link and the empty folder are there only to be skipped; a reader that returned them would
  // break the count of three below.
  fs::create_directory_symlink("bin", src / "link");
  fs::create_directory(src / "empty-dir");

  for (std::string format : {"gnu", "pax", "ustar", "posix"}) {
    std::string archive = (dir / (format + ".tar.gz")).string();
    // Packing "." makes tar store names with a leading "./", which is why the lookups below carry
    // it, and the reader must accept that form as harmless.
    runTar({"--format=" + format, "--sort=name", "-czf", archive, "-C", src.string(), "."});
    auto files = ReadTarGz(ReadFile(archive));
    ASSERT_THAT(files, IsOk()) << format;
    std::map<std::string, File> byName;
    for (File& f : *files) byName[f.Name] = f;
    EXPECT_EQ(byName.size(), 3u) << format;  // the link and the folders are skipped
    // operator[] adds an empty File for a name that is absent, so a lost entry shows up as a wrong
    // body and not as a crash.
    EXPECT_EQ(byName["./top.txt"].Body, "top") << format;
    EXPECT_EQ(byName["./top.txt"].Mode, 0600u) << format;
    EXPECT_EQ(byName["./bin/tool"].Body, allBytes()) << format;
    EXPECT_EQ(byName["./bin/tool"].Mode, 0755u) << format;
    EXPECT_EQ(byName["./" + longName()].Body, "deep body") << format;
  }
#endif
}

TEST(TarGnu, ArchivesWithClimbingNamesAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "GNU tar is a host tool; the raw-header cases cover this under wine";
#else
  TempDir dir;
  WriteFile(dir / "outside", "x");
  fs::create_directory(dir / "in");
  std::string archive = (dir / "p.tar.gz").string();
  // -P keeps the leading "../" that tar would otherwise strip.
  runTar({"-czPf", archive, "-C", (dir / "in").string(), "../outside"});
  EXPECT_THAT(ReadTarGz(ReadFile(archive)), FailsWith(ErrUnsafeName));
#endif
}

}  // namespace
}  // namespace brelt::archive
