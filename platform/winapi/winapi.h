// The Win32 functions the programs call, and their types and constants
// (the shell's: shell.h). On Windows these are the system's own; on Linux
// the files of this folder provide them, with the behaviour the programs
// rely on, on the Linux system's helpers of platform/posix/ alone: nothing
// here includes anything from platform/ above it.
#pragma once

#ifdef _WIN32
// std::min and std::max stay usable beside the system's headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "platform/winapi/winapi_linux.h"
#endif
