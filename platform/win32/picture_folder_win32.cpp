// The folder of the user's pictures on Windows: "KVD Rovurodir" in the
// user's temporary folder (see picture_folder.h).
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/folder_tree.h"
#include "platform/picture_folder.h"
#include "platform/sysutils.h"

namespace {
// Names, creates and trims the folder that holds decoded pictures, one subfolder to a picture. No
// state is kept between calls: callers pass the parent folder in each time. Two sweeps limit what
// piles up there, one by age and one by total size, and both pass the entries they pick to
// RemoveFolderEntry. Functions returning int give 0 or a Windows error code.
int LastError() { return static_cast<int>(GetLastError()); }
}  // namespace

std::string UserPictureFolder() {
  char buffer[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof buffer, buffer);
  // When the buffer is too small, GetTempPathA returns the size it needs, not a length written, so
  // n must be checked before the buffer is read.
  std::string temp = n > 0 && n < sizeof buffer ? std::string(buffer, n) : std::string();
  if (!temp.empty() && temp.back() != '\\') temp += '\\';
  return temp + "KVD Rovurodir";
}

bool IsUserPictureFolder(const std::string& folder) {
  DWORD attributes = GetFileAttributesA(folder.c_str());
  // A junction or directory link also has the directory attribute; accepting one would let the
  // sweeps delete wherever it leads.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

int PrepareUserPictureFolder(const std::string& folder) {
  if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
  // ERROR_ALREADY_EXISTS may also come from a plain file or a link of that name, hence this second
  // look.
  return IsUserPictureFolder(folder) ? 0 : ERROR_ACCESS_DENIED;
}

int CreateUniqueFolder(const std::string& parent, std::string& folder) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  for (unsigned attempt = 0;; ++attempt) {
    unsigned long tag =
        static_cast<unsigned long>(now.QuadPart * 2654435761u + attempt * 40503u + GetCurrentProcessId());
    std::string candidate = parent + "\\" + Format("%08lx", tag & 0xFFFFFFFFul);
    // Creating the directory is both the test and the claim, so two processes can't get the same
    // folder. A taken name moves the tag on by 40503; any other error ends the search at once.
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
  // File times count units of 100 nanoseconds, 10,000,000 to the second: an age of 60 seconds
  // becomes 600,000,000.
  const uint64_t max_age = static_cast<uint64_t>(max_age_seconds) * 10000000u;
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((parent + "\\*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = entry.cFileName;
    if (name == "." || name == "..") continue;
    const uint64_t written = Ticks(entry.ftLastWriteTime);
    // The first test guards the unsigned subtraction: a time ahead of the clock would wrap to a
    // huge age and be removed.
    if (written > now || now - written <= max_age) continue;
    RemoveFolderEntry(parent + "\\" + name, entry.dwFileAttributes, TFileInUse::kStays);
  } while (FindNextFileA(listing, &entry));
  FindClose(listing);
}

namespace {

bool IsBmpName(const std::string& name) {
  // The length test keeps the pointer inside the string and turns down a bare ".bmp"; case is
  // ignored.
  return name.size() > 4 && lstrcmpiA(name.c_str() + name.size() - 4, ".bmp") == 0;
}

// The bytes of the BMP files in `folder`, false when it is not a shown
// picture: empty, or holding anything but BMP files (such as a picture
// still being written under a temporary name).
bool ShownPictureBytes(const std::string& folder, uint64_t& bytes) {
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return false;
  bytes = 0;
  bool pictures = false;
  bool only_pictures = true;
  do {
    const std::string name = entry.cFileName;
    if (name == "." || name == "..") continue;
    if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || !IsBmpName(name)) {
      only_pictures = false;
      break;
    }
    bytes += (uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow;
    pictures = true;
  } while (FindNextFileA(listing, &entry));
  FindClose(listing);
  return pictures && only_pictures;
}

}  // namespace

// Removes the pictures changed longest ago until the total fits. With a limit of 100, a kept
// picture of 30 and others of 50 (oldest) and 40, the total of 120 drops to 70 and the 40 stays.
void BoundShownPictures(const std::string& parent, uint64_t max_bytes, const std::string& keep) {
  struct Shown {
    std::string path;
    DWORD attributes;
    uint64_t changed;
    uint64_t bytes;
  };
  std::vector<Shown> shown;
  uint64_t total = 0;
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((parent + "\\*").c_str(), &entry);
  if (listing == INVALID_HANDLE_VALUE) return;
  do {
    const std::string name = entry.cFileName;
    if (name == "." || name == "..") continue;
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    const std::string path = parent + "\\" + name;
    uint64_t bytes = 0;
    if (!ShownPictureBytes(path, bytes)) continue;
    total += bytes;
    // The kept picture counts towards the total but is never a candidate, so the total can stay
    // above the limit. Paths are compared as text, so `keep` must be spelled as parent, backslash,
    // name.
    if (lstrcmpiA(path.c_str(), keep.c_str()) != 0) {
      shown.push_back({path, entry.dwFileAttributes, Ticks(entry.ftLastWriteTime), bytes});
    }
  } while (FindNextFileA(listing, &entry));
  FindClose(listing);
  std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.changed < b.changed; });
  for (const Shown& oldest : shown) {
    if (total <= max_bytes) break;
    RemoveFolderEntry(oldest.path, oldest.attributes, TFileInUse::kStays);
    total -= oldest.bytes;
  }
}
