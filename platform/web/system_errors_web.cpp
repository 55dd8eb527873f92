// System error codes in a browser: the Windows codes that the page's files
// give (web/worker.js), and their messages.
#include "platform/sysutils.h"
#include "platform/winapi/winapi.h"

int LastSystemError() { return 0; }

std::string SysErrorMessage(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_WRITE_FAULT:
      return "The system cannot write to the specified device.";
    case ERROR_DISK_FULL:
      return "There is not enough space on the disk.";
    default:
      return Format("System error %d", code);
  }
}
