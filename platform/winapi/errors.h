// Linux errno values as the Windows system error codes the programs speak.
#pragma once

#include "platform/winapi/winapi_linux.h"

// Maps an errno value to the nearest Windows error code. Values with no
// counterpart keep their errno, marked with the customer bit (0x20000000),
// so that SysErrorMessage can still name them.
int ErrnoToSystemError(int err);

// The inverse, as far as it goes (0 when the code has no errno).
int SystemErrorToErrno(int code);

// The system error code of errno as the last failed call left it.
int ErrnoCode();

// The failure of a Win32 function: sets the last error to the system error
// code of the errno value `err`; returns FALSE.
BOOL Fail(int err);
