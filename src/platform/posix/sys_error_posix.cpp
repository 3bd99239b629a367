/*
 * Turns an errno value into Russian text: the codes listed in the switch get fixed wording, and
 * the rest fall through to the system's own message.
 */
#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"

namespace brelt::platform::internal {

std::string ErrnoText(int err) {
  switch (err) {
    case ENOENT: return "нет такого файла или каталога";
    case EACCES: return "отказано в доступе";
    case EEXIST: return "файл уже существует";
    case ENOTDIR: return "не является каталогом";
    case EISDIR: return "является каталогом";
    case ENOSPC: return "нет места на устройстве";
    case EROFS: return "файловая система только для чтения";
    case EPERM: return "операция не позволена";
    case ENOEXEC: return "неверный формат исполняемого файла";
    case ENAMETOOLONG: return "слишком длинное имя файла";
    // EMFILE is the process's own descriptor limit and ENFILE the system-wide one; both give the
    // same text.
    case EMFILE:
    case ENFILE: return "слишком много открытых файлов";
    case ENOMEM: return "недостаточно памяти";
    default: break;
  }
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not live in `buf`.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace brelt::platform::internal
