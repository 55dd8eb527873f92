// File names on Windows: whether a file is there, full paths, the running
// executable.
#include <windows.h>

#include "platform/file_names.h"

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  DWORD attributes = GetFileAttributesA(path.c_str());
  // A folder does not count as a file, nor does a path whose attributes cannot be read.
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool RegularFileExists(const std::string& path) { return FileExists(path); }

std::string FileNameForDisplay(const std::string& path) { return path; }

std::string ExpandFileName(const std::string& path) {
  char buffer[MAX_PATH * 4];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  // For a buffer too small the call returns the size it needs, so the path comes back unchanged.
  if (n == 0 || n >= sizeof buffer) return path;
  return std::string(buffer, n);
}

std::string ExecutablePath() {
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // Here a full buffer means the path was cut short; an empty string is returned instead.
  if (n == 0 || n >= sizeof buffer) return "";
  return std::string(buffer, n);
}
