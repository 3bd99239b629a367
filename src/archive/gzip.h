// Gzip streams through zlib: a compressor that collects its output in
// memory, at zlib's default level, and a decompressor fed from a file or from
// bytes in memory.
//
// The compressor writes a fixed gzip header (no name, time 0, system
// "unknown"), so the same input gives the same bytes on every build.
//
// THREAD-SAFETY: each object belongs to one thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::archive {

// The input does not begin like a gzip stream (magic 1f 8b, method deflate).
inline const Error ErrNotGzip{Error::Sentinel, "нет заголовка gzip"};

class GzipWriter {
 public:
  static Result<GzipWriter> New();

  Status Write(std::string_view data);
  // Ends the stream; afterwards bytes() holds the whole compressed output.
  Status Close();
  const std::string& bytes() const;
  std::string take();

  GzipWriter(GzipWriter&&) noexcept;
  GzipWriter& operator=(GzipWriter&&) noexcept;
  ~GzipWriter();

 private:
  struct Impl;
  explicit GzipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class GzipReader {
 public:
  // Opening reads the gzip header's first bytes: input that is not gzip
  // fails here with ErrNotGzip; damage further on fails the reads.
  static Result<GzipReader> Open(const std::filesystem::path& path);
  // The bytes are copied; the reader owns them.
  static Result<GzipReader> FromBytes(std::string_view bytes);

  // Fills `out` as far as the stream goes; fewer bytes than asked only at the
  // end of the stream (0 at the end). Concatenated gzip members read as one
  // stream, as gzip -d reads them.
  Result<size_t> Read(std::span<char> out);

  GzipReader(GzipReader&&) noexcept;
  GzipReader& operator=(GzipReader&&) noexcept;
  ~GzipReader();

 private:
  struct Impl;
  explicit GzipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brelt::archive
