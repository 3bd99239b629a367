// The four remote operations the device manager needs on the client's
// server. The one implementation in use is SSHRemote (ssh_remote.h); tests
// substitute their own.
//
// THREAD-SAFETY: implementations may be called from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brelt::device {

// What a remote command printed (standard output and error together) and
// whether it succeeded; the output is kept on failure too, for the message.
struct ExecOutput {
  std::string Output;
  Status Err;
};

class Remote {
 public:
  virtual ~Remote() = default;
  // Runs the program and arguments (each quoted for the remote shell).
  virtual ExecOutput Exec(const Context& ctx, const std::vector<std::string>& args) = 0;
  // Whether the path names a regular file; an error when that cannot be told.
  virtual brelt::Result<bool> Exists(const Context& ctx, std::string_view path) = 0;
  virtual brelt::Result<std::string> Read(const Context& ctx, std::string_view path) = 0;
  // Replaces the file whole, mode 600.
  virtual Status Write(const Context& ctx, std::string_view path, std::string_view data) = 0;
};

}  // namespace brelt::device
