// File names on Linux: whether a file is there, absolute paths, the running
// executable (/proc/self/exe), and names shown escaped (posix/utf8.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "platform/file_names.h"
#include "platform/posix/paths.h"
#include "platform/posix/utf8.h"

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RegularFileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Not readable: whether it is a file decides, so that reading it fails
    // with a report as it would for any unreadable file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

std::string FileNameForDisplay(const std::string& path) { return EscapeControlBytes(path); }

std::string ExpandFileName(const std::string& path) { return AbsolutePath(path); }

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}
