// The refusals of EnsureOwnDir, shared by both implementations so that each
// text is written once.
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace brelt::platform::internal {

// EnsureOwnDir comes here when its no-follow open fails and lstat finds a link. ErrNotOwnDir
// travels as the cause, so this refusal stays distinguishable from a plain system failure.
std::unexpected<Error> DirIsLink(const std::filesystem::path& dir) {
  return Fail(Error::withCause(fmt::format("каталог {} — символическая ссылка: брельт не хранит свои файлы по "
                                           "ссылке; замените её обычным каталогом",
                                           PathToUtf8(dir)),
                               ErrNotOwnDir));
}

// Shares the ErrNotOwnDir cause with the link refusal; `owner` is the uid fstat read from the
// opened folder, which differed from the effective uid.
std::unexpected<Error> DirOfAnotherUser(const std::filesystem::path& dir, unsigned long owner) {
  return Fail(Error::withCause(fmt::format("каталог {} принадлежит другому пользователю (uid {}): брельт не хранит "
                                           "в нём свои файлы; удалите или переименуйте этот каталог",
                                           PathToUtf8(dir), owner),
                               ErrNotOwnDir));
}

}  // namespace brelt::platform::internal
