// The Win32 functions the programs call. On Windows these are the system's
// own; on Linux, platform/posix provides them with the behaviour the
// programs rely on.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#else
#include "posix/win32_posix.h"
#endif
