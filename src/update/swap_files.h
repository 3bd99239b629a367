// The file operations of swapping an executable, per operating system
// (posix/ and win/): a file read in pieces, a new file created exclusively
// beside the target and flushed to stable storage before it is closed, the
// rename that puts it in place, the file a link leads to, and the removal of
// what an interrupted swap left behind.
//
// Executables are never held in memory whole: they are streamed in pieces of
// kChunkSize, so a swap costs the same few pages whatever the file's size.
//
// A power cut after the rename must find the complete new executable, never
// an empty or partial one: the data reaches the disk before the rename, and
// on POSIX the folder itself is flushed after it. On Windows a running
// executable cannot be renamed over; it is moved aside to a name beside it
// first (kSetAsidePrefix and a number), and RemoveLeftovers takes such files
// at a later run once they no longer run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brelt::update {

inline constexpr size_t kChunkSize = 64 * 1024;

// The name prefix of an executable that a replacement moved aside (Windows).
inline constexpr std::string_view kSetAsidePrefix = ".vpn-brelt-old-";

// A file opened for reading, shared with writers and deleters (a download
// being replaced under us is caught by the hash, not by a lock).
class InFile {
 public:
  static Result<InFile> Open(const std::filesystem::path& path);

  const std::filesystem::path& path() const;
  // Up to buf.size() bytes; 0 at the end of the file. Errors name the path.
  Result<size_t> Read(std::span<char> buf);

  InFile(InFile&&) noexcept;
  InFile& operator=(InFile&&) noexcept;
  ~InFile();

 private:
  struct Impl;
  explicit InFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A file this process created and is writing. Closing is explicit; the
// destructor only releases a handle that was not closed.
class NewFile {
 public:
  // `dir`/`prefix` followed by a random decimal number, created exclusively;
  // a name that is taken is retried with another number.
  static Result<NewFile> CreateUnique(const std::filesystem::path& dir, std::string_view prefix);

  const std::filesystem::path& path() const;
  // All of `data`, appended.
  Status Write(std::string_view data);
  // Everything written so far, flushed to stable storage.
  Status Sync();
  Status Close();

  NewFile(NewFile&&) noexcept;
  NewFile& operator=(NewFile&&) noexcept;
  ~NewFile();

 private:
  struct Impl;
  explicit NewFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Puts `from` in place of `to` by a rename that replaces it; on Windows a
// target that is running is moved aside first. Either the old or the new
// file is at `to` afterwards.
Status ReplaceExecutable(const std::filesystem::path& from, const std::filesystem::path& to);

// The file that `path` names once links are followed: `path` itself unless
// it is a link (a symbolic link; on Windows a reparse point, whose final
// name the system gives once it is opened). A rename would replace the link,
// not the program it leads to.
Result<std::filesystem::path> ResolveLink(const std::filesystem::path& path);

// Removes the files in `dir` whose names begin with one of `prefixes`; those
// that cannot go (still running, on Windows) stay for a later run. A missing
// folder has nothing to remove.
void RemoveLeftovers(const std::filesystem::path& dir, std::initializer_list<std::string_view> prefixes);

// The file in pieces of at most kChunkSize; open and read errors name the path.
Status ReadChunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink);

// At most `limit` + 1 bytes of the file: a result longer than `limit` tells
// the caller the file is too long without reading the rest.
Result<std::string> ReadUpTo(const std::filesystem::path& path, size_t limit);

// A random decimal number for temporary names.
std::string RandomDecimal();

}  // namespace brelt::update
