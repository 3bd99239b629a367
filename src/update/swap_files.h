// The file operations of swapping an executable, per operating system
// (posix/ and win/): a new file created exclusively beside the target,
// written and flushed to stable storage before it is closed, and the rename
// that puts it in place.
//
// A power cut after the rename must find the complete new executable, never
// an empty or partial one: the data reaches the disk before the rename, and
// on POSIX the folder itself is flushed after it. On Windows a running
// executable cannot be renamed over; it is moved aside to a name beside it
// first (".vpn-brelt-old-" and a number), and such leftovers are removed at
// a later start by RemoveSetAside.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace brelt::update {

// A file this process created and is writing. Closing is explicit; the
// destructor only releases a handle that was not closed.
class NewFile {
 public:
  // `dir`/`prefix` followed by a random decimal number, created exclusively;
  // a name that is taken is retried with another number.
  static Result<NewFile> CreateUnique(const std::filesystem::path& dir, std::string_view prefix);

  const std::filesystem::path& path() const;
  // All of `data`, then a flush to stable storage.
  Status WriteAndSync(std::string_view data);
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

// Removes the executables that ReplaceExecutable moved aside in `dir`; those
// still running stay until a later start.
void RemoveSetAside(const std::filesystem::path& dir);

// The file in pieces of at most 64 KiB; open and read errors name the path.
Status ReadChunks(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink);

// A random decimal number for temporary names.
std::string RandomDecimal();

}  // namespace brelt::update
