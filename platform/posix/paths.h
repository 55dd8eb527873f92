// Paths on Linux, for the Win32 stand-in and the Linux side above it.
#pragma once

#include <string>

// The path from the root: a relative one is taken from the current folder
// (the current folder itself for an empty one). Links are not resolved.
std::string AbsolutePath(const std::string& path);
