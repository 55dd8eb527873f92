// File names: composing and taking apart paths, the same on both
// platforms (what asks the system is in file_names_linux.cpp and
// file_names_win32.cpp).
#include "platform/file_names.h"

#include <cstddef>

namespace {

bool IsNameDelimiter(char c) {
#ifdef _WIN32
  // A path typed with forward slashes still has its folders split there, so
  // that a new extension never lands in another folder.
  return c == '\\' || c == '/' || c == ':';
#else
  return c == '/';
#endif
}

}  // namespace

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '.') return path.substr(0, i) + ext;
    if (IsNameDelimiter(path[i])) break;
  }
  return path + ext;
}

std::string ExtractFileName(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (IsNameDelimiter(path[i])) return path.substr(i + 1);
  }
  return path;
}

std::string ExtractFileDir(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !IsNameDelimiter(path[i - 1])) --i;
  if (i == 0) return "";
  // i is just past the last delimiter. Keep it when the folder is a root:
  // "/" on Linux, "C:\" or "C:" on Windows.
  std::string dir = path.substr(0, i);
  if (dir.size() == 1 && dir[0] == kPathDelim) return dir;
#ifdef _WIN32
  if (dir.back() == ':') return dir;
  if (dir.size() == 3 && dir[1] == ':') return dir;
#endif
  dir.pop_back();
  return dir;
}
