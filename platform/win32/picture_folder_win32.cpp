// The folder of the user's pictures on Windows: "KVD Rovurodir" in the
// user's temporary folder (see picture_folder.h).
#include <windows.h>

#include "platform/folder_tree.h"
#include "platform/picture_folder.h"
#include "platform/sysutils.h"

namespace {
int LastError() { return static_cast<int>(GetLastError()); }
}  // namespace

std::string UserPictureFolder() {
  char buffer[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof buffer, buffer);
  std::string temp = n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
  if (!temp.empty() && temp.back() != '\\') temp += '\\';
  return temp + "KVD Rovurodir";
}

bool IsUserPictureFolder(const std::string& folder) {
  DWORD attributes = GetFileAttributesA(folder.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

int PrepareUserPictureFolder(const std::string& folder) {
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
  return IsUserPictureFolder(folder) ? 0 : ERROR_ACCESS_DENIED;
}

int CreateUniqueFolder(const std::string& parent, std::string& folder) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  for (unsigned attempt = 0;; ++attempt) {
    unsigned long tag =
        static_cast<unsigned long>(now.QuadPart * 2654435761u + attempt * 40503u + GetCurrentProcessId());
    std::string candidate = parent + "\\" + Format("%08lx", tag & 0xFFFFFFFFul);
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      folder = candidate;
      return 0;
    }
    DWORD code = GetLastError();
    if (code != ERROR_ALREADY_EXISTS || attempt > 100) return static_cast<int>(code);
  }
}

namespace {

uint64_t Ticks(const FILETIME& time) { return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime; }

}  // namespace

void RemoveOldEntries(const std::string& parent, int64_t max_age_seconds) {
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  const uint64_t now = Ticks(now_time);
  const uint64_t max_age = static_cast<uint64_t>(max_age_seconds) * 10000000u;
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((parent + "\\*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = entry.cFileName;
    if (name == "." || name == "..") continue;
    const uint64_t written = Ticks(entry.ftLastWriteTime);
    if (written > now || now - written <= max_age) continue;
    RemoveFolderEntry(parent + "\\" + name, entry.dwFileAttributes, TFileInUse::kStays);
  } while (FindNextFileA(listing, &entry));
  FindClose(listing);
}
