#include "archive/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <vector>

#include "platform/paths.h"

namespace brelt::archive {
namespace {

// zlib counts in uInt; feeding at most this much per call keeps every
// length representable whatever the size of the whole input.
constexpr size_t kChunk = 64 * 1024;

// zlib's own messages are English; the codes say enough.
std::string zlibText(const z_stream&, int rc) {
  switch (rc) {
    case Z_DATA_ERROR:
      return "данные не по формату";
    case Z_MEM_ERROR:
      return "не хватило памяти";
    case Z_STREAM_ERROR:
      return "неверное состояние потока";
    case Z_VERSION_ERROR:
      return "несовместимая версия zlib";
    default:
      return "код zlib " + std::to_string(rc);
  }
}

}  // namespace

// ---------------------------------------------------------------- writer

struct GzipWriter::Impl {
  z_stream zs{};
  gz_header header{};
  bool open = false;
  bool closed = false;
  std::string out;

  ~Impl() {
    if (open) deflateEnd(&zs);
  }

  // Runs deflate over `in` with `flush`, appending everything it produces.
  Status pump(std::string_view in, int flush) {
    for (;;) {
      size_t take = std::min(in.size(), kChunk);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs.avail_in = static_cast<uInt>(take);
      int rc;
      do {
        char buf[kChunk];
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = deflate(&zs, take == in.size() ? flush : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return Failf("gzip: сжатие не удалось: {}", zlibText(zs, rc));
        out.append(buf, sizeof buf - zs.avail_out);
      } while (zs.avail_out == 0);
      in.remove_prefix(take);
      if (in.empty()) return Ok();
    }
  }
};

GzipWriter::GzipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipWriter::GzipWriter(GzipWriter&&) noexcept = default;
GzipWriter& GzipWriter::operator=(GzipWriter&&) noexcept = default;
GzipWriter::~GzipWriter() = default;

Result<GzipWriter> GzipWriter::New() {
  auto impl = std::make_unique<Impl>();
  // 16 + 15: a gzip wrapper around the largest window.
  int rc = deflateInit2(&impl->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Failf("gzip: zlib не запустился: {}", zlibText(impl->zs, rc));
  impl->open = true;
  // zlib would record the building system (Unix or Windows) in the header;
  // "unknown" keeps the bundle's bytes the same from either build.
  impl->header.os = 255;
  rc = deflateSetHeader(&impl->zs, &impl->header);
  if (rc != Z_OK) return Failf("gzip: заголовок не принят: {}", zlibText(impl->zs, rc));
  return GzipWriter(std::move(impl));
}

Status GzipWriter::Write(std::string_view data) {
  if (impl_->closed) return Fail("gzip: запись после закрытия");
  return impl_->pump(data, Z_NO_FLUSH);
}

Status GzipWriter::Close() {
  if (impl_->closed) return Ok();
  BRELT_TRY(impl_->pump({}, Z_FINISH));
  impl_->closed = true;
  return Ok();
}

const std::string& GzipWriter::bytes() const { return impl_->out; }
std::string GzipWriter::take() { return std::move(impl_->out); }

// ---------------------------------------------------------------- reader

struct GzipReader::Impl {
  z_stream zs{};
  bool open = false;
  bool memberEnded = false;
  bool finished = false;
  // Input: either the whole text in memory, or a file read in chunks.
  std::string memory;
  size_t memoryPos = 0;
  std::ifstream file;
  bool fromFile = false;
  bool sourceDone = false;
  std::vector<char> buf;

  ~Impl() {
    if (open) inflateEnd(&zs);
  }

  // Gives zlib more input when it has none; false when the source is spent.
  Result<bool> fill() {
    if (zs.avail_in > 0) return true;
    if (sourceDone) return false;
    if (!fromFile) {
      size_t take = std::min(memory.size() - memoryPos, kChunk);
      if (take == 0) {
        sourceDone = true;
        return false;
      }
      zs.next_in = reinterpret_cast<Bytef*>(memory.data() + memoryPos);
      zs.avail_in = static_cast<uInt>(take);
      memoryPos += take;
      return true;
    }
    buf.resize(kChunk);
    file.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = file.gcount();
    if (file.bad()) return Fail("gzip: файл не читается");
    if (n == 0) {
      sourceDone = true;
      return false;
    }
    zs.next_in = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_in = static_cast<uInt>(n);
    return true;
  }

  // The first bytes must be gzip's magic and the deflate method.
  Status checkMagic() {
    BRELT_TRY(fill());
    if (zs.avail_in < 3 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b || zs.next_in[2] != 8) {
      return Fail(ErrNotGzip);
    }
    return Ok();
  }

  Status start() {
    int rc = inflateInit2(&zs, 16 + 15);
    if (rc != Z_OK) return Failf("gzip: zlib не запустился: {}", zlibText(zs, rc));
    open = true;
    return checkMagic();
  }
};

GzipReader::GzipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GzipReader::GzipReader(GzipReader&&) noexcept = default;
GzipReader& GzipReader::operator=(GzipReader&&) noexcept = default;
GzipReader::~GzipReader() = default;

Result<GzipReader> GzipReader::Open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->fromFile = true;
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st)) return Failf("открыть {}: файл не найден", platform::PathToUtf8(path));
  // A folder opens as a stream on some systems and fails only on reading.
  if (std::filesystem::is_directory(st)) return Failf("открыть {}: это каталог", platform::PathToUtf8(path));
  impl->file.open(path, std::ios::binary);
  if (!impl->file.is_open()) return Failf("открыть {}: нет доступа", platform::PathToUtf8(path));
  BRELT_TRY(impl->start());
  return GzipReader(std::move(impl));
}

Result<GzipReader> GzipReader::FromBytes(std::string_view bytes) {
  auto impl = std::make_unique<Impl>();
  impl->memory.assign(bytes);
  BRELT_TRY(impl->start());
  return GzipReader(std::move(impl));
}

Result<size_t> GzipReader::Read(std::span<char> out) {
  Impl& s = *impl_;
  size_t got = 0;
  while (got < out.size() && !s.finished) {
    BRELT_ASSIGN_OR_RETURN(bool more, s.fill());
    if (s.memberEnded) {
      // Another member may follow; anything else there fails as a header.
      if (!more) {
        s.finished = true;
        break;
      }
      inflateReset(&s.zs);
      s.memberEnded = false;
    }
    if (!more) return Fail("gzip: поток оборван");
    size_t want = std::min(out.size() - got, kChunk);
    s.zs.next_out = reinterpret_cast<Bytef*>(out.data() + got);
    s.zs.avail_out = static_cast<uInt>(want);
    int rc = inflate(&s.zs, Z_NO_FLUSH);
    got += want - s.zs.avail_out;
    if (rc == Z_STREAM_END) {
      s.memberEnded = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Failf("gzip: повреждённые данные: {}", zlibText(s.zs, rc));
    }
  }
  return got;
}

}  // namespace brelt::archive
