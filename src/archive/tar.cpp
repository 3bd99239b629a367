/*
 * Writes and reads tar archives as streams, with gzip around them in the pack and unpack helpers.
 * The writer pushes 512-byte header blocks, bodies and padding into a sink and holds back an
 * entry's padding until the next header or the close. The reader pulls from a gzip stream, folds
 * pax and GNU long-name records into the entry they precede, and hands out regular files one at a
 * time. A caller alternates between asking for the next header and reading its body; unread bytes
 * are skipped. Names are checked by one rule in both directions, and the limits count all
 * decompressed bytes.
 */
#include "archive/tar.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace brelt::archive {
namespace {

constexpr size_t kBlock = 512;
// The largest size that 11 octal digits hold.
constexpr uint64_t kMaxUstarSize = 077777777777ull;
// pax and GNU long-name records are small; anything bigger is refused unread.
constexpr uint64_t kMaxMetaRecord = 64 * 1024;

using Block = std::array<char, kBlock>;

// Bytes needed to reach the next block boundary: 700 gives 324, while 0 and 512 give 0.
uint64_t padding(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// Fields of a ustar header: offset and width.
struct Field {
  size_t off;
  size_t len;
};
constexpr Field kName{0, 100}, kMode{100, 8}, kUid{108, 8}, kGid{116, 8}, kSize{124, 12}, kMtime{136, 12},
    kChksum{148, 8}, kType{156, 1}, kMagic{257, 6}, kVersion{263, 2}, kDevMajor{329, 8}, kDevMinor{337, 8},
    kPrefix{345, 155};

std::string_view field(const Block& b, Field f) { return {b.data() + f.off, f.len}; }

// Text up to the first NUL.
std::string_view cstr(std::string_view s) { return s.substr(0, std::min(s.find('\0'), s.size())); }

// Zero-padded digits and a closing NUL: mode 0644 in an 8-byte field becomes "0000644" and NUL.
// The value must fit in len - 1 digits, since further digits would be cut; callers mask the mode
// and check the size first.
void putOctal(Block& b, Field f, uint64_t v) {
  std::string digits = fmt::format("{:0{}o}", v, f.len - 1);
  std::memcpy(b.data() + f.off, digits.data(), f.len - 1);
  b[f.off + f.len - 1] = '\0';
}

// Adds no terminator: the block starts zeroed, and a name of exactly 100 bytes fills its field
// with no NUL.
void putText(Block& b, Field f, std::string_view s) {
  if (!s.empty()) std::memcpy(b.data() + f.off, s.data(), std::min(s.size(), f.len));
}

// Sums of the header bytes with the checksum field read as blanks: unsigned
// as the standard says, signed as some old writers did.
std::pair<int64_t, int64_t> checksums(const Block& b) {
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= kChksum.off && i < kChksum.off + kChksum.len) ? ' ' : b[i];
    u += static_cast<unsigned char>(c);
    s += static_cast<signed char>(c);
  }
  return {u, s};
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Empty, absolute (either slash, or a drive letter) or climbing out with a
// ".." component: never a name we extract or write.
bool unsafeName(std::string_view name) {
  if (name.empty() || isSeparator(name[0])) return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  if (name.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  // Runs one step past the end so the last component is tested too: "a/.." is refused, "a..b"
  // passes.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || isSeparator(name[i])) {
      if (name.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::unexpected<Error> unsafe(std::string_view name) {
  return Fail(Error::withCause(fmt::format("tar: {}: {}", ErrUnsafeName.message(), strings::Quote(name)), ErrUnsafeName));
}

std::unexpected<Error> overLimit(std::string_view what) {
  return Fail(Error::withCause(fmt::format("tar: {}: {}", ErrLimit.message(), what), ErrLimit));
}

// Octal (blank- or NUL-padded) or GNU base-256 (high bit of the first byte).
Result<uint64_t> parseNumber(std::string_view f, std::string_view what) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    if (static_cast<unsigned char>(f[0]) == 0xff) return Failf("tar: отрицательное поле {}", what);
    uint64_t v = static_cast<unsigned char>(f[0]) & 0x7f;
    for (size_t i = 1; i < f.size(); ++i) {
      // Tested before the shift by 8, so the result stays below 2^63.
      if (v >> 55) return Failf("tar: поле {} не помещается в 63 бита", what);
      v = (v << 8) | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  // Leading blanks and NULs are skipped and the next one ends the number. A field with nothing
  // else in it reads as 0.
  size_t i = 0;
  while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
  uint64_t v = 0;
  for (; i < f.size() && f[i] != ' ' && f[i] != '\0'; ++i) {
    if (f[i] < '0' || f[i] > '7') return Failf("tar: негодное число в поле {}", what);
    // Below 2^60 before the multiplication means below 2^63 after it.
    if (v >> 60) return Failf("tar: поле {} не помещается в 63 бита", what);
    v = v * 8 + static_cast<uint64_t>(f[i] - '0');
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------- writing

TarWriter::TarWriter(Sink sink) : sink_(std::move(sink)) {}

// Completes the previous entry, called before a new header and on close. A body shorter than its
// header declared is an error, because the reader would take the following bytes for its rest.
// Does nothing before the first entry.
Status TarWriter::finishEntry() {
  if (!lastName_) return Ok();
  if (left_ != 0) {
    return Failf("tar: запись {} короче заявленных {} байт", strings::Quote(*lastName_), written_ + left_);
  }
  uint64_t pad = padding(written_);
  if (pad != 0) BRELT_TRY(sink_(std::string(pad, '\0')));
  return Ok();
}

Status TarWriter::WriteHeader(const Header& h) {
  if (closed_) return Fail("tar: запись после закрытия архива");
  if (unsafeName(h.Name)) return unsafe(h.Name);
  // Names must strictly ascend in byte order, which also refuses duplicates.
  if (lastName_ && h.Name <= *lastName_) {
    return Failf("tar: запись {} не по порядку имён (после {})", strings::Quote(h.Name), strings::Quote(*lastName_));
  }
  if (h.Size > kMaxUstarSize) return Failf("tar: запись {} больше 8 ГиБ", strings::Quote(h.Name));

  // Names over 100 bytes are split at a slash into the prefix field.
  std::string_view name = h.Name, prefix;
  if (name.size() > kName.len) {
    // Finds the last slash that leaves a prefix of at most 155 bytes, which makes the remaining
    // name as short as possible; if that is still over 100 bytes, no split works. A 200-byte name
    // with its last usable slash at 120 splits into 120 and 79 bytes.
    size_t cut = name.rfind('/', kPrefix.len);
    if (cut == std::string_view::npos || name.size() - cut - 1 > kName.len || cut == 0) {
      return Failf("tar: имя {} не помещается в заголовок ustar", strings::Quote(h.Name));
    }
    prefix = name.substr(0, cut);
    name = name.substr(cut + 1);
  }
  // Comes after the checks above, so a refused header sends nothing to the sink.
  BRELT_TRY(finishEntry());

  Block b{};
  putText(b, kName, name);
  putOctal(b, kMode, h.Mode & 07777);
  // Owner, group and time are fixed at zero, so the same names, modes and bodies give the same tar
  // bytes.
  putOctal(b, kUid, 0);
  putOctal(b, kGid, 0);
  putOctal(b, kSize, h.Size);
  putOctal(b, kMtime, 0);
  b[kType.off] = '0';
  putText(b, kMagic, std::string_view("ustar\0", 6));
  putText(b, kVersion, "00");
  putOctal(b, kDevMajor, 0);
  putOctal(b, kDevMinor, 0);
  putText(b, kPrefix, prefix);
  // Must follow all the other fields, as it sums them. Six digits are enough: 512 * 255 = 130560
  // is 377000 in octal.
  std::string sum = fmt::format("{:06o}", checksums(b).first);
  std::memcpy(b.data() + kChksum.off, sum.data(), 6);
  b[kChksum.off + 6] = '\0';
  b[kChksum.off + 7] = ' ';
  BRELT_TRY(sink_(std::string_view(b.data(), b.size())));

  // The entry becomes current only once the sink has accepted its header.
  lastName_ = h.Name;
  left_ = h.Size;
  written_ = 0;
  return Ok();
}

// May be called several times per entry. Too much data is refused before any of it reaches the
// sink; left_ + written_ stays equal to the declared size.
Status TarWriter::Write(std::string_view body) {
  if (!lastName_ || closed_) return Fail("tar: данные без заголовка записи");
  if (body.size() > left_) {
    return Failf("tar: запись {} длиннее заявленных {} байт", strings::Quote(*lastName_), written_ + left_);
  }
  BRELT_TRY(sink_(body));
  left_ -= body.size();
  written_ += body.size();
  return Ok();
}

// Ends the last entry and adds the two zero blocks that mark the end of a tar. The sink itself
// stays open and is the caller's to finish.
Status TarWriter::Close() {
  if (closed_) return Ok();
  BRELT_TRY(finishEntry());
  BRELT_TRY(sink_(std::string(2 * kBlock, '\0')));
  closed_ = true;
  return Ok();
}

Result<std::string> PackTarGz(std::vector<File> files) {
  // Uses the same byte order that WriteHeader demands; two files with the same name still fail
  // there.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.Name < b.Name; });
  BRELT_ASSIGN_OR_RETURN(GzipWriter gz, GzipWriter::New());
  TarWriter tw([&gz](std::string_view bytes) { return gz.Write(bytes); });
  for (const File& f : files) {
    BRELT_TRY(tw.WriteHeader({f.Name, f.Mode, f.Body.size()}));
    BRELT_TRY(tw.Write(f.Body));
  }
  // The tar trailer has to pass through gz before gz is closed, since gz refuses writes after
  // that.
  BRELT_TRY(tw.Close());
  BRELT_TRY(gz.Close());
  return gz.take();
}

// ---------------------------------------------------------------- reading

struct TarGzReader::Impl {
  GzipReader gz;
  Limits limits;
  // Decompressed bytes so far: headers, bodies, padding and skipped data. It never exceeds
  // MaxTotalBytes, so the subtractions from that limit cannot wrap.
  uint64_t total = 0;
  // Counts each non-zero header block, including metadata records and skipped entries.
  size_t entries = 0;
  // Body bytes of the current entry not yet handed out, and the padding after them; Next discards
  // both.
  uint64_t bodyLeft = 0;
  uint64_t padLeft = 0;
  bool ended = false;

  Impl(GzipReader g, Limits l) : gz(std::move(g)), limits(l) {}

  // Exactly out.size() bytes of the tar stream, or a truncation error.
  Status readExact(std::span<char> out, std::string_view what) {
    if (out.size() > limits.MaxTotalBytes - total) return overLimit("распакованный объём");
    BRELT_ASSIGN_OR_RETURN(size_t got, gz.Read(out));
    total += got;
    if (got != out.size()) return Failf("tar: архив оборван ({})", what);
    return Ok();
  }

  // Skipping still decompresses and throws away, so skipped bytes count against the total limit.
  Status skip(uint64_t n, std::string_view what) {
    char buf[16 * 1024];
    while (n > 0) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      BRELT_TRY(readExact({buf, step}, what));
      n -= step;
    }
    return Ok();
  }

  Result<std::string> readMeta(uint64_t size, std::string_view what) {
    // Checked before the string is allocated, so a huge declared size costs no memory.
    if (size > kMaxMetaRecord) return overLimit(what);
    std::string body(static_cast<size_t>(size), '\0');
    BRELT_TRY(readExact(body, what));
    BRELT_TRY(skip(padding(size), what));
    return body;
  }

  // A whole block; nullopt at a clean end (no more input at a block boundary).
  Result<std::optional<Block>> readBlock() {
    Block b;
    // Asks for room for a whole block even at the end of input. An archive with one 1-byte file
    // needs a limit of at least 1536: header, padded body and one zero block.
    if (kBlock > limits.MaxTotalBytes - total) return overLimit("распакованный объём");
    BRELT_ASSIGN_OR_RETURN(size_t got, gz.Read(b));
    total += got;
    if (got == 0) return std::optional<Block>();
    if (got != kBlock) return Fail("tar: архив оборван (заголовок)");
    return std::optional<Block>(b);
  }

  Result<std::optional<Header>> next();
};

namespace {

// pax extended records, "%d %s=%s\n" each; only path and size matter here.
// What pax and GNU long-name records say about the entry that follows them.
struct Pending {
  std::optional<std::string> name;
  bool hasSize = false;
  uint64_t size = 0;
};

// A record's length covers its own digits, the space and the newline: "12 path=a/b" plus newline
// is 12 bytes, which leaves 8 for "path=a/b". A later record with the same key replaces the
// earlier one.
Status parsePax(std::string_view body, Pending& pending) {
  while (!body.empty()) {
    size_t sp = body.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20) return Fail("tar: негодная запись pax");
    uint64_t len = 0;
    for (char c : body.substr(0, sp)) {
      if (c < '0' || c > '9') return Fail("tar: негодная запись pax");
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // Keeps the record inside the body and the length on the next line from going below zero.
    if (len <= sp + 1 || len > body.size() || body[len - 1] != '\n') return Fail("tar: негодная запись pax");
    std::string_view kv = body.substr(sp + 1, len - sp - 2);
    body.remove_prefix(len);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return Fail("tar: негодная запись pax");
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "path" && !value.empty()) pending.name = std::string(value);
    if (key == "size" && !value.empty()) {
      uint64_t v = 0;
      for (char c : value) {
        // Stops before v * 10 + 9 could wrap.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return Fail("tar: негодный размер в записи pax");
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      pending.hasSize = true;
      pending.size = v;
    }
  }
  return Ok();
}

}  // namespace

Result<std::optional<Header>> TarGzReader::Impl::next() {
  // Metadata records loop within this one call, so what they say reaches the entry that follows
  // them.
  Pending pending;
  for (;;) {
    BRELT_ASSIGN_OR_RETURN(std::optional<Block> block, readBlock());
    if (!block) return std::optional<Header>();
    const Block& b = *block;
    // One zero block is enough to stop here; input that simply ends at a block boundary is
    // accepted too.
    if (std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; })) {
      // The end-of-archive marker; what follows it is not ours to read.
      ended = true;
      return std::optional<Header>();
    }
    if (++entries > limits.MaxEntries) return overLimit("число записей");
    BRELT_ASSIGN_OR_RETURN(uint64_t stored, parseNumber(field(b, kChksum), "chksum"));
    auto [usum, ssum] = checksums(b);
    if (static_cast<int64_t>(stored) != usum && static_cast<int64_t>(stored) != ssum) {
      return Fail("tar: неверная контрольная сумма заголовка");
    }
    BRELT_ASSIGN_OR_RETURN(uint64_t size, parseNumber(field(b, kSize), "size"));
    char type = b[kType.off];

    if (type == 'L' || type == 'x') {
      BRELT_ASSIGN_OR_RETURN(std::string body, readMeta(size, "служебная запись"));
      if (type == 'L') {
        pending.name = std::string(cstr(body));
      } else {
        BRELT_TRY(parsePax(body, pending));
      }
      continue;
    }
    // These records are read past and ignored, under the same size cap.
    if (type == 'K' || type == 'g') {
      BRELT_TRY(readMeta(size, "служебная запись"));
      continue;
    }

    std::string name;
    if (pending.name) {
      name = std::move(*pending.name);
    } else {
      name = std::string(cstr(field(b, kName)));
      // Only POSIX ustar keeps a prefix there; GNU's old form uses the
      // bytes for other things.
      if (field(b, kMagic) == std::string_view("ustar\0", 6)) {
        std::string_view prefix = cstr(field(b, kPrefix));
        if (!prefix.empty()) name = fmt::format("{}/{}", prefix, name);
      }
    }
    if (pending.hasSize) size = pending.size;
    // Cleared before the type is looked at, so a skipped entry does not pass its name or size on
    // to the next one.
    pending = Pending{};
    if (name.size() > limits.MaxNameLength) return overLimit("длина имени");
    // Checks the final name, after any prefix or override, and before the type: a bad name on an
    // entry that would be skipped still fails the archive.
    if (unsafeName(name)) return unsafe(name);
    // Refuses an oversized body from its header alone. A header has already been counted in total,
    // so size plus padding cannot wrap in the skip below.
    if (size > limits.MaxTotalBytes - total) return overLimit("распакованный объём");

    // Types 0 and 7 count as files, and so does the old NUL type unless the name ends in a slash.
    // Everything else, such as folders and links, is passed over without an error.
    bool regular = type == '0' || type == '7' || (type == '\0' && !name.ends_with('/'));
    if (!regular) {
      BRELT_TRY(skip(size + padding(size), "пропуск записи"));
      continue;
    }
    BRELT_ASSIGN_OR_RETURN(uint64_t mode, parseNumber(field(b, kMode), "mode"));
    bodyLeft = size;
    padLeft = padding(size);
    return std::optional<Header>(Header{std::move(name), static_cast<uint32_t>(mode & 07777), size});
  }
}

TarGzReader::TarGzReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

Result<TarGzReader> TarGzReader::Open(const std::filesystem::path& path, Limits limits) {
  BRELT_ASSIGN_OR_RETURN(GzipReader gz, GzipReader::Open(path));
  return TarGzReader(std::make_unique<Impl>(std::move(gz), limits));
}

Result<TarGzReader> TarGzReader::FromBytes(std::string_view bytes, Limits limits) {
  BRELT_ASSIGN_OR_RETURN(GzipReader gz, GzipReader::FromBytes(bytes));
  return TarGzReader(std::make_unique<Impl>(std::move(gz), limits));
}

// Moves past whatever the caller left unread, then looks for the next file. Nullopt means the end
// of the archive.
Result<std::optional<Header>> TarGzReader::Next() {
  Impl& s = *impl_;
  if (s.ended) return std::optional<Header>();
  BRELT_TRY(s.skip(s.bodyLeft + s.padLeft, "пропуск записи"));
  s.bodyLeft = s.padLeft = 0;
  return s.next();
}

// Returns at most max bytes, and an empty string once the body is used up: a 700-byte body read
// with max 512 gives 512, 188, then nothing.
Result<std::string> TarGzReader::Read(size_t max) {
  Impl& s = *impl_;
  size_t n = static_cast<size_t>(std::min<uint64_t>(max, s.bodyLeft));
  std::string out(n, '\0');
  BRELT_TRY(s.readExact(out, "данные записи"));
  s.bodyLeft -= n;
  return out;
}

Result<std::vector<File>> ReadTarGz(std::string_view bytes, Limits limits) {
  BRELT_ASSIGN_OR_RETURN(TarGzReader r, TarGzReader::FromBytes(bytes, limits));
  std::vector<File> files;
  for (;;) {
    BRELT_ASSIGN_OR_RETURN(std::optional<Header> h, r.Next());
    if (!h) return files;
    // Asking for the full size gets the body in one read; next() has already held that size to the
    // limit. An error anywhere discards the files collected so far.
    BRELT_ASSIGN_OR_RETURN(std::string body, r.Read(static_cast<size_t>(h->Size)));
    files.push_back(File{std::move(h->Name), h->Mode, std::move(body)});
  }
}

}  // namespace brelt::archive
