// The shell's functions that the programs call (ShellExecuteA,
// SHChangeNotify), beside the Win32 functions of winapi.h. On Linux they are
// among the stand-in's (winapi_linux.h).
#pragma once

#include "platform/winapi/winapi.h"

#ifdef _WIN32
#include <shellapi.h>
#include <shlobj.h>
#endif
