// How the shell names programs on this platform.
#pragma once

// What follows a program's name in its file name: "KVD.exe" on Windows is
// the file "KVD" on Linux.
#ifdef _WIN32
inline constexpr char kExeExtension[] = ".exe";
#else
inline constexpr char kExeExtension[] = "";
#endif
