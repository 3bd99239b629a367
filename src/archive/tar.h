// Tar archives of regular files.
//
// TarWriter writes ustar entries that carry only what a bundle needs: name,
// mode and size; owner and group 0 without names, modification time 0
// (1970-01-01), no link name. Names go in ascending byte order, so the same
// files always give the same archive; a name out of order (or repeated) is
// refused.
//
// TarGzReader reads regular files out of a gzip-compressed tar (ustar, GNU
// and pax forms, long names included). Everything it reads is bounded by
// Limits. Directories, hard and symbolic links, devices, fifos and other
// special entries are skipped, never returned; an entry name that is empty,
// absolute (leading "/" or "\", or a drive letter) or holds a ".." path
// component ends the reading with ErrUnsafeName, whatever the entry's type,
// because such an archive is not one we would ever unpack.
//
// THREAD-SAFETY: each object belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/gzip.h"
#include "base/error.h"

namespace brelt::archive {

inline const Error ErrUnsafeName{Error::Sentinel, "недопустимое имя в архиве"};
inline const Error ErrLimit{Error::Sentinel, "архив выходит за пределы"};

struct Header {
  std::string Name;
  uint32_t Mode = 0;  // permission bits
  uint64_t Size = 0;
};

struct File {
  std::string Name;
  uint32_t Mode = 0;
  std::string Body;
};

// ---------------------------------------------------------------- writing

class TarWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit TarWriter(Sink sink);

  // Starts an entry; the previous one must have received all its bytes.
  Status WriteHeader(const Header& h);
  // Body bytes of the current entry, never more than its header's size.
  Status Write(std::string_view body);
  // Pads the last entry and writes the two zero blocks that end an archive.
  Status Close();

 private:
  Status finishEntry();
  Sink sink_;
  std::optional<std::string> lastName_;
  uint64_t left_ = 0;
  uint64_t written_ = 0;
  bool closed_ = false;
};

// The files in ascending name order as a gzip tar, in memory.
Result<std::string> PackTarGz(std::vector<File> files);

// ---------------------------------------------------------------- reading

struct Limits {
  // Headers of every kind, skipped ones and pax/long-name records included.
  size_t MaxEntries = 10000;
  // Bytes of the uncompressed tar stream: bounds a decompression bomb.
  uint64_t MaxTotalBytes = 256ull << 20;
  // Bytes of one entry name (long names included).
  size_t MaxNameLength = 4096;
};

class TarGzReader {
 public:
  // Input that is not gzip fails with ErrNotGzip.
  static Result<TarGzReader> Open(const std::filesystem::path& path, Limits limits = {});
  static Result<TarGzReader> FromBytes(std::string_view bytes, Limits limits = {});

  // The next regular file's header; nullopt at the end of the archive. The
  // unread rest of the previous file is skipped.
  Result<std::optional<Header>> Next();
  // Up to `max` bytes of the current file's body (fewer only at its end).
  Result<std::string> Read(size_t max);

  TarGzReader(TarGzReader&&) noexcept;
  TarGzReader& operator=(TarGzReader&&) noexcept;
  ~TarGzReader();

 private:
  struct Impl;
  explicit TarGzReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Every regular file of a gzip tar, bodies whole, in archive order.
Result<std::vector<File>> ReadTarGz(std::string_view bytes, Limits limits = {});

}  // namespace brelt::archive
