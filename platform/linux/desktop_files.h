// The files that make the converter known to a Linux desktop, as the build
// takes them from the desktop folder of the source tree.
#pragma once

#include <cstddef>

// How a file names the converter: at each placeholder, its path is written
// in the form the file's format needs.
enum class TConverterQuoting {
  kNone,         // the file does not name it
  kDesktopExec,  // "@KVD_EXEC@": one quoted argument of a desktop entry's Exec key
  kShell,        // "@KVD_SH@": one word of a shell script
};

struct TDesktopFile {
  const char* path;  // under the user's data folder
  const unsigned char* data;
  size_t size;
  bool executable;
  TConverterQuoting quoting;
};

extern const TDesktopFile kDesktopFiles[];
extern const size_t kDesktopFileCount;
