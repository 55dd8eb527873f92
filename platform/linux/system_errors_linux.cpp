// System error codes on Linux (sysutils.h: LastSystemError, SysErrorMessage):
// errno values, mapped to the Windows codes that the programs name, and
// their messages.
#include <cstring>

#include "platform/sysutils.h"
#include "platform/winapi/errors.h"

int LastSystemError() { return ErrnoCode(); }

std::string SysErrorMessage(int code) {
  if (code == ERROR_NO_ASSOCIATION) return "No application is associated with the specified file for this operation.";
  if (int err = SystemErrorToErrno(code)) return std::strerror(err);
  return Format("System error %d", code);
}
