// Which file a path names, on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_identity.h"
#include "platform/picture_folder.h"
#include "platform/sysutils.h"

// The name changes when the size or modification time does; stat follows links, so a link gets its
// target's name.
bool FileIdentityName(const std::string& path, std::string& name) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Device 1, inode 255, 4096 bytes, changed at 16 s and 5 ns gives "1-ff-1000-10.000000005".
  name = Format("%llx-%llx-%llx-%llx.%09ld", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  return true;
}

bool ReuseShownPicture(const std::string& folder, const std::string& name) {
  if (!IsUserPictureFolder(folder)) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st;
  // Looked up through the open folder, so the check and the new time concern one folder even if
  // its path is renamed meanwhile; a link is refused.
  bool found = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  // The age of a folder in the picture folder is the time it was last
  // changed: now.
  if (found) found = ::futimens(dir, nullptr) == 0;
  ::close(dir);
  return found;
}

// Inode numbers are unique only within a device, so both must match; hard links count as the same
// file, a failed stat as different.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
