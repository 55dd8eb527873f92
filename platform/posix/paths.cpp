// Absolute paths on Linux (see paths.h).
#include "platform/posix/paths.h"

#include <limits.h>
#include <unistd.h>

// Joins a relative path to getcwd's result, or returns it unchanged when getcwd fails.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  std::string dir = cwd;
  // In the root, "a" becomes "/a", not "//a".
  if (dir.back() != '/') dir += '/';
  return path.empty() ? std::string(cwd) : dir + path;
}
