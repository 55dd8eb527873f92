// The folder of the user's pictures on Linux: "kvd" in $XDG_CACHE_HOME,
// mode 700, never a link or another user's (see picture_folder.h).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/file_names.h"
#include "platform/picture_folder.h"
#include "platform/posix/folders.h"
#include "platform/posix/user_folders.h"
#include "platform/winapi/errors.h"

// A cache, not $XDG_RUNTIME_DIR: pictures can be gigabytes, and that is a
// small file system in memory. Empty without a home folder.
std::string UserPictureFolder() { return CacheFolder("kvd"); }

namespace {

// Removes the entry `name` in the folder `dir`: a folder with all in it, a
// file or a link (never followed).
void RemoveEntry(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return;
  if (DIR* listing = ::fdopendir(sub)) {
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        RemoveEntry(::dirfd(listing), entry->d_name);
      }
    }
    ::closedir(listing);
  } else {
    ::close(sub);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

bool IsUserPictureFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool own = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // Nobody else may put anything in it, nor rename what is in it.
  if (own && (st.st_mode & 077) != 0) own = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return own;
}

int PrepareUserPictureFolder(const std::string& folder) {
  // Each new folder only for the user.
  if (int err = MakeFolders(folder, 0700)) return ErrnoToSystemError(err);
  return IsUserPictureFolder(folder) ? 0 : ERROR_ACCESS_DENIED;
}

int CreateUniqueFolder(const std::string& parent, std::string& folder) {
  std::string pattern = parent + "/XXXXXX";
  if (!::mkdtemp(pattern.data())) return ErrnoCode();
  folder = pattern;
  return 0;
}

void RemoveOldEntries(const std::string& parent, int64_t max_age_seconds) {
  DIR* listing = ::opendir(parent.c_str());
  if (!listing) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime) > max_age_seconds) {
      RemoveEntry(::dirfd(listing), entry->d_name);
    }
  }
  ::closedir(listing);
}

namespace {

// The bytes of the BMP files in the folder `name` of `dir`, false when it
// is not a shown picture: a link, not a folder, empty, or holding anything
// but BMP files (such as a picture still being written under a temporary
// name).
bool ShownPictureBytes(int dir, const char* name, uint64_t& bytes) {
  int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  DIR* listing = ::fdopendir(sub);
  if (!listing) {
    ::close(sub);
    return false;
  }
  bytes = 0;
  bool pictures = false;
  bool only_pictures = true;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    const size_t length = std::strlen(entry->d_name);
    if (length < 5 || std::strcmp(entry->d_name + length - 4, ".bmp") != 0 ||
        ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      only_pictures = false;
      break;
    }
    bytes += static_cast<uint64_t>(st.st_size);
    pictures = true;
  }
  ::closedir(listing);
  return pictures && only_pictures;
}

}  // namespace

void BoundShownPictures(const std::string& parent, uint64_t max_bytes, const std::string& keep) {
  DIR* listing = ::opendir(parent.c_str());
  if (!listing) return;
  struct Shown {
    std::string name;
    struct timespec changed;
    uint64_t bytes;
  };
  std::vector<Shown> shown;
  uint64_t total = 0;
  const std::string kept = ExtractFileName(keep);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    uint64_t bytes = 0;
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        !ShownPictureBytes(::dirfd(listing), entry->d_name, bytes)) {
      continue;
    }
    total += bytes;
    if (entry->d_name != kept) shown.push_back({entry->d_name, st.st_mtim, bytes});
  }
  std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
    return a.changed.tv_sec != b.changed.tv_sec ? a.changed.tv_sec < b.changed.tv_sec
                                                : a.changed.tv_nsec < b.changed.tv_nsec;
  });
  for (const Shown& oldest : shown) {
    if (total <= max_bytes) break;
    RemoveEntry(::dirfd(listing), oldest.name.c_str());
    total -= oldest.bytes;
  }
  ::closedir(listing);
}
