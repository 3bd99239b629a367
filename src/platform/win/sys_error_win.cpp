/*
 * Turns a Win32 error code into a message in Russian. Common codes map to fixed phrases, with
 * related codes sharing one and the number left out. Other codes keep their number, followed by
 * the system's own description when there is one. The code comes from the caller; GetLastError is
 * not read here.
 */
#include <windows.h>

#include <fmt/format.h>

#include "platform/sys_error.h"
#include "platform/win/wide.h"

namespace brelt::platform::internal {

namespace {

// The system's own text, in the user's language when Windows has it.
std::string systemText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the call stores the address of its own buffer through this argument,
  // hence the cast of &buf; the buffer must go back through LocalFree. IGNORE_INSERTS keeps
  // placeholders such as %1 as text, since no arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || !buf) return {};
  std::wstring text(buf, n);
  LocalFree(buf);
  // System messages usually end in a full stop and a line break, so "Text.\r\n" becomes "Text" and
  // fits at the end of a longer message.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  return Narrow(text);
}

}  // namespace

std::string WinErrorText(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "нет такого файла или каталога";
    case ERROR_ACCESS_DENIED: return "отказано в доступе";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "файл уже существует";
    case ERROR_DIRECTORY: return "не является каталогом";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "нет места на устройстве";
    case ERROR_WRITE_PROTECT: return "файловая система только для чтения";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "файл занят другим процессом";
    case ERROR_INVALID_NAME: return "недопустимое имя файла";
    case ERROR_BAD_EXE_FORMAT: return "неверный формат исполняемого файла";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "недостаточно памяти";
    case ERROR_FILENAME_EXCED_RANGE: return "слишком длинное имя файла";
    case ERROR_PRIVILEGE_NOT_HELD: return "операция не позволена";
    default: break;
  }
  std::string text = systemText(code);
  if (text.empty()) return fmt::format("ошибка Windows {}", code);
  return fmt::format("ошибка Windows {}: {}", code, text);
}

}  // namespace brelt::platform::internal
