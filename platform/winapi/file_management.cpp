// Deleting and moving files, removing folders, deletion at restart and the
// volume of a path (DeleteFileA, RemoveDirectoryA, MoveFileExA,
// GetVolumePathNameA) on Linux.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/paths.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/registry_store.h"
#include "platform/winapi/winapi_linux.h"

BOOL DeleteFileA(LPCSTR path) {
  struct stat st;
  if (!path || ::lstat(path, &st) != 0) return Fail(path ? errno : EINVAL);
  // A link goes itself, whatever it points at. A read-only file stays, as
  // on Windows; a folder is not a file.
  if (S_ISDIR(st.st_mode)) return Fail(EISDIR);
  if (!S_ISLNK(st.st_mode) && (st.st_mode & 0222) == 0) return Fail(EACCES);
  if (::unlink(path) != 0) return Fail(errno);
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path) {
  if (!path || ::rmdir(path) != 0) return Fail(path ? errno : EINVAL);
  return TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags) {
  if (!existing || !*existing) return Fail(EINVAL);
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
    // Only deletion is ever scheduled: the file, then an empty new name.
    if (new_name) return Fail(EINVAL);
    LONG code =
        AppendMultiStringValue(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                               "PendingFileRenameOperations", {"\\??\\" + AbsolutePath(existing), std::string()});
    if (code != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(code));
      return FALSE;
    }
    return TRUE;
  }
  if (!new_name || !*new_name) return Fail(EINVAL);
  struct stat st;
  if (!(flags & MOVEFILE_REPLACE_EXISTING) && ::lstat(new_name, &st) == 0) return Fail(EEXIST);
  if (::rename(existing, new_name) != 0) return Fail(errno);
  return TRUE;
}

BOOL GetVolumePathNameA(LPCSTR path, LPSTR volume_path, DWORD size) {
  if (!path || !volume_path) return Fail(EINVAL);
  // The absolute path, with "." and ".." taken away by name.
  std::vector<std::string> names;
  std::string absolute = AbsolutePath(path);
  size_t at = 0;
  while (at < absolute.size()) {
    size_t next = absolute.find('/', at);
    if (next == std::string::npos) next = absolute.size();
    std::string name = absolute.substr(at, next - at);
    if (name == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    at = next + 1;
  }
  auto prefix = [&](size_t count) {
    std::string joined;
    for (size_t i = 0; i < count; ++i) joined += "/" + names[i];
    return joined.empty() ? std::string("/") : joined;
  };
  // Up from the path itself until the parent lies on another device.
  struct stat here;
  size_t count = names.size();
  if (::stat(prefix(count).c_str(), &here) != 0) return Fail(errno);
  while (count > 0) {
    struct stat parent;
    if (::stat(prefix(count - 1).c_str(), &parent) != 0) return Fail(errno);
    if (parent.st_dev != here.st_dev) break;
    here = parent;
    --count;
  }
  std::string result = prefix(count);
  if (count > 0) result += '/';
  if (result.size() + 1 > size) return Fail(ENAMETOOLONG);
  std::memcpy(volume_path, result.c_str(), result.size() + 1);
  return TRUE;
}
