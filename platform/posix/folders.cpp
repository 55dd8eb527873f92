// Folders on Linux (see folders.h).
#include "platform/posix/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int MakeFolders(const std::string& path, mode_t mode, std::vector<std::string>* made) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? ENOENT : 0;  // the root is there
  const std::string folder = path.substr(0, end + 1);
  auto make = [&] {
    if (::mkdir(folder.c_str(), mode) != 0) return errno;
    if (made) made->push_back(folder);
    return 0;
  };
  int err = make();
  if (err == ENOENT) {
    // A parent is missing: make it, then try again.
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return ENOENT;
    if ((err = MakeFolders(folder.substr(0, slash), mode, made))) return err;
    err = make();
  }
  return err == EEXIST ? 0 : err;
}

int FlushFolder(int folder) {
  if (::fsync(folder) == 0 || errno == EBADF || errno == EINVAL) return 0;
  return errno;
}
