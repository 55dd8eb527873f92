// Which file a path names, on Windows: not asked, so each open decodes its
// picture into a folder of its own (a viewer may hold an earlier picture
// open and keep it from being replaced).
#include "platform/file_identity.h"

#include <windows.h>

namespace {

// The volume and file index of the file that `path` names, read through a
// handle that asks for no access (a file held open by another program
// still answers).
bool FileIndex(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  return known;
}

}  // namespace

bool FileIdentityName(const std::string&, std::string&) { return false; }

bool ReuseShownPicture(const std::string&, const std::string&) { return false; }

bool SameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia;
  BY_HANDLE_FILE_INFORMATION ib;
  return FileIndex(a, ia) && FileIndex(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}
