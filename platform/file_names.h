// File names: composing and taking apart paths, whether a file is there,
// the running executable, and a name made fit to show.
#pragma once

#include <string>

#ifdef _WIN32
constexpr bool kOnWindows = true;
constexpr char kPathDelim = '\\';
// What follows a program's name in its file name: "KVD.exe" on Windows is
// the file "KVD" on Linux.
inline constexpr char kExeExtension[] = ".exe";
#else
constexpr bool kOnWindows = false;
constexpr char kPathDelim = '/';
inline constexpr char kExeExtension[] = "";
#endif

// True only for an existing file; a folder of that name does not count.
bool FileExists(const std::string& path);

// True for an existing regular file, one that can be read to its end
// without waiting: on Linux a FIFO, a device or a socket is not one. The
// file is opened without blocking and the opened file is examined, so a
// FIFO never stalls the program; a file that cannot be opened is judged by
// its name.
bool RegularFileExists(const std::string& path);

// A file name as shown to the user in a question or a failure report: on
// Linux, where it reaches a terminal, control bytes (below 0x20, 0x7F and
// the C1 controls, raw or encoded in UTF-8) show as \xHH so that a name
// cannot drive the terminal; valid UTF-8 stays as it is. On Windows, whose
// file names hold no control characters, the name is returned unchanged.
std::string FileNameForDisplay(const std::string& path);

// Replaces the extension of the last path component, or appends one.
// "a/b.c/face" + ".kvd" -> "a/b.c/face.kvd"; "face.tar.bmp" -> "face.tar.kvd".
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// The folder part of a path, without its trailing separator unless the
// folder is a root ("/" on Linux, "C:\" on Windows).
std::string ExtractFileDir(const std::string& path);

// The part of a path after its last separator.
std::string ExtractFileName(const std::string& path);

// The absolute form of a path (no links resolved).
std::string ExpandFileName(const std::string& path);

// Full path of the running executable.
std::string ExecutablePath();
