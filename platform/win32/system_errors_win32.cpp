// System error codes on Windows (sysutils.h: LastSystemError,
// SysErrorMessage), and their messages from the system.
#include <windows.h>

#include "platform/sysutils.h"

// Reads the calling thread's last error code and turns such codes into text; read the code before
// another system call replaces it.
int LastSystemError() { return static_cast<int>(GetLastError()); }

std::string SysErrorMessage(int code) {
  char* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast and the LocalFree below.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n && text ? std::string(text, n) : Format("System error %d", code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}
