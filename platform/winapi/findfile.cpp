// Folder listings (FindFirstFileA, FindNextFileA, FindClose) on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi/errors.h"
#include "platform/winapi/winapi_linux.h"

namespace {

// A listing in progress: the folder and its open directory stream.
struct Listing {
  std::string folder;
  DIR* dir = nullptr;
};

// 100-nanosecond intervals since 1601-01-01, as Windows counts time.
FILETIME ToFileTime(const timespec& t) {
  constexpr uint64_t kEpochDifference = 11644473600ULL;  // seconds from 1601 to 1970
  uint64_t ticks =
      (static_cast<uint64_t>(t.tv_sec) + kEpochDifference) * 10000000ULL + static_cast<uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

// Attributes as a listing reports them: a link is a reparse point and never
// a folder, whatever it points at; read-only is no write permission bit.
DWORD ListingAttributes(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Fills `data` with the next entry; false at the end (last error set).
bool NextEntry(Listing& listing, WIN32_FIND_DATAA& data) {
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.dir);
    if (!entry) {
      SetLastError(errno ? static_cast<DWORD>(ErrnoCode()) : ERROR_NO_MORE_FILES);
      return false;
    }
    size_t length = std::strlen(entry->d_name);
    if (length >= sizeof data.cFileName) continue;
    std::memset(&data, 0, sizeof data);
    std::memcpy(data.cFileName, entry->d_name, length + 1);
    struct stat st;
    if (::fstatat(::dirfd(listing.dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      data.dwFileAttributes = ListingAttributes(st);
      auto size = static_cast<uint64_t>(st.st_size);
      data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
      data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
      data.ftCreationTime = ToFileTime(st.st_ctim);
      data.ftLastAccessTime = ToFileTime(st.st_atim);
      data.ftLastWriteTime = ToFileTime(st.st_mtim);
      return true;
    }
    if (errno == ENOENT) continue;  // gone since the folder was read
    // Listed but not examinable (a folder we may read but not search):
    // the listing's own type is all there is.
    data.dwFileAttributes = entry->d_type == DT_LNK   ? FILE_ATTRIBUTE_REPARSE_POINT
                            : entry->d_type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY
                                                      : FILE_ATTRIBUTE_NORMAL;
    return true;
  }
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  std::string text = pattern ? pattern : "";
  // Only "<folder>/*" is asked for: every entry of the folder.
  size_t slash = text.rfind('/');
  if (!data || slash == std::string::npos || text.compare(slash + 1, std::string::npos, "*") != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string folder = slash == 0 ? "/" : text.substr(0, slash);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    // A folder that is not there is a path not found, as on Windows.
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : static_cast<DWORD>(ErrnoCode()));
    return INVALID_HANDLE_VALUE;
  }
  auto* listing = new Listing{folder, dir};
  if (!NextEntry(*listing, *data)) {
    DWORD error = GetLastError();
    ::closedir(dir);
    delete listing;
    SetLastError(error == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : error);
    return INVALID_HANDLE_VALUE;
  }
  return listing;
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
  if (!find || find == INVALID_HANDLE_VALUE || !data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return NextEntry(*static_cast<Listing*>(find), *data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
  if (!find || find == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* listing = static_cast<Listing*>(find);
  ::closedir(listing->dir);
  delete listing;
  return TRUE;
}
