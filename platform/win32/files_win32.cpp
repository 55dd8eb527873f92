// Files on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/files.h"

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
int LastError() { return static_cast<int>(GetLastError()); }

}  // namespace

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool RegularFileExists(const std::string& path) { return FileExists(path); }

std::string FileNameForDisplay(const std::string& path) { return path; }

std::string ExpandFileName(const std::string& path) {
  char buffer[MAX_PATH * 4];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  if (n == 0 || n >= sizeof buffer) return path;
  return std::string(buffer, n);
}

std::string ExecutablePath() {
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return "";
  return std::string(buffer, n);
}

int LastSystemError() { return static_cast<int>(GetLastError()); }

std::string SysErrorMessage(int code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = n && text ? std::string(text, n) : Format("System error %d", code);
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

// ------------------------------------------------------------ pictures to show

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
    unsigned long tag = static_cast<unsigned long>(now.QuadPart * 2654435761u + attempt * 40503u +
                                                   GetCurrentProcessId());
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

// Deletes what can be deleted in the folder, then the folder if that left
// it empty. A reparse point is removed itself, never followed.
void RemoveFolder(const std::string& folder) {
  WIN32_FIND_DATAA entry;
  HANDLE listing = FindFirstFileA((folder + "\\*").c_str(), &entry);
  if (listing != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = folder + "\\" + name;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        RemoveFolder(path);
      } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveDirectoryA(path.c_str());
      } else {
        DeleteFileA(path.c_str());  // one a viewer holds open stays
      }
    } while (FindNextFileA(listing, &entry));
    FindClose(listing);
  }
  RemoveDirectoryA(folder.c_str());
}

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
    const std::string path = parent + "\\" + name;
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      RemoveFolder(path);
    } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      RemoveDirectoryA(path.c_str());
    } else {
      DeleteFileA(path.c_str());
    }
  } while (FindNextFileA(listing, &entry));
  FindClose(listing);
}

// ------------------------------------------------------------ system calls

namespace file_io {

int OpenForReading(const std::string& path, bool deny_write, intptr_t& handle, uint64_t& size) {
  DWORD share = FILE_SHARE_READ | (deny_write ? 0 : FILE_SHARE_WRITE);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  LARGE_INTEGER file_size;
  if (!GetFileSizeEx(file, &file_size)) {
    int code = LastError();
    CloseHandle(file);
    return code;
  }
  handle = reinterpret_cast<intptr_t>(file);
  size = static_cast<uint64_t>(file_size.QuadPart);
  return 0;
}

int64_t Read(intptr_t handle, void* data, size_t n, int& error) {
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle), data, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    error = LastError();
    return -1;
  }
  return got;
}

int Seek(intptr_t handle, uint64_t position) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(position);
  return SetFilePointerEx(AsHandle(handle), to, nullptr, FILE_BEGIN) ? 0 : LastError();
}

int64_t ReadAt(intptr_t handle, uint64_t offset, void* data, size_t n, int& error) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle), data, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    error = static_cast<int>(code);
    return -1;
  }
  return got;
}

int WriteAllAt(intptr_t handle, uint64_t offset, const unsigned char* data, size_t n) {
  while (n > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!WriteFile(AsHandle(handle), data, chunk, &written, &at)) return LastError();
    if (written == 0) return ERROR_DISK_FULL;
    data += written;
    offset += written;
    n -= written;
  }
  return 0;
}

// In the user's temporary folder, deleted by the system when the handle
// closes, however the program ends.
int CreateScratch(intptr_t& handle) {
  char folder[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof folder, folder);
  if (n == 0 || n >= sizeof folder) return LastError();
  char name[MAX_PATH + 16];
  if (!GetTempFileNameA(folder, "kvd", 0, name)) return LastError();
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    int code = LastError();
    DeleteFileA(name);
    return code;
  }
  handle = reinterpret_cast<intptr_t>(file);
  return 0;
}

int WriteAll(intptr_t handle, const unsigned char* data, size_t n) {
  while (n > 0) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!WriteFile(AsHandle(handle), data, chunk, &written, nullptr)) return LastError();
    if (written == 0) return ERROR_DISK_FULL;
    data += written;
    n -= written;
  }
  return 0;
}

int Close(intptr_t& handle) {
  int result = 0;
  if (handle != kNoHandle && !CloseHandle(AsHandle(handle))) result = LastError();
  handle = kNoHandle;
  return result;
}

void WithEndSignalsBlocked(const std::function<void()>& run) { run(); }

}  // namespace file_io

// ------------------------------------------------------------ TOutputFile

namespace {

// Marks an open file for deletion when its last handle closes, or clears
// the mark.
bool MarkForDeletion(HANDLE file, bool mark) {
  FILE_DISPOSITION_INFO info = {};
  info.DeleteFile = mark ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info) != 0;
}

// A temporary name no longer than the target's own (so that a target within
// the system's length limit never fails for its temporary file), and at most
// "~1234abcd.tmp".
std::string TemporaryName(const std::string& target_name, unsigned long tag) {
  const std::string hex = Format("%08lx", tag & 0xFFFFFFFFul);
  if (target_name.size() >= 13) return Format("~%s.tmp", hex.c_str());
  if (target_name.size() <= 1) return Format("%.1s", hex.c_str());
  return Format("~%.*s", static_cast<int>(target_name.size() - 1), hex.c_str());
}

}  // namespace

int TOutputFile::CreateTemporary(const std::string& target) {
  DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Creating a file with normal attributes in place of a read-only,
    // hidden or system file is refused, as is replacing a folder.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                      FILE_ATTRIBUTE_SYSTEM)) {
      return ERROR_ACCESS_DENIED;
    }
    // A target that another program holds open without sharing it cannot
    // be replaced: find out now rather than after writing.
    HANDLE probe = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) return LastError();
    CloseHandle(probe);
    replacing_ = true;
  } else {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return static_cast<int>(code);
  }
  std::string dir = ExtractFileDir(target);
  char last = dir.empty() ? '\\' : dir.back();
  std::string prefix = dir.empty() || last == '\\' || last == '/' || last == ':' ? dir : dir + "\\";
  // A fresh name beside the target; CREATE_NEW never opens an existing file.
  // The file is marked for deletion at once, so that a program ended by
  // force (or a crash) leaves nothing; the mark goes just before the rename.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  for (unsigned attempt = 0;; ++attempt) {
    unsigned long tag = static_cast<unsigned long>(now.QuadPart * 2654435761u + attempt * 40503u +
                                                   GetCurrentProcessId());
    std::string temp = prefix + TemporaryName(ExtractFileName(target), tag);
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      if (!MarkForDeletion(file, true)) {
        int code = LastError();
        CloseHandle(file);
        DeleteFileA(temp.c_str());
        return code;
      }
      handle_ = reinterpret_cast<intptr_t>(file);
      temp_ = temp;
      return 0;
    }
    DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt > 100) return static_cast<int>(code);
  }
}

int TOutputFile::PutInPlace() {
  HANDLE file = AsHandle(handle_);
  // Replacing an earlier file: the new data reaches the disk before the
  // move, so that a crash leaves the old file or the complete new one.
  int code = replacing_ && !FlushFileBuffers(file) ? LastError() : 0;
  // The move happens while the file is still open (our handle shares the
  // right to delete it), so that nothing can take it between the two steps.
  if (code == 0 && !MarkForDeletion(file, false)) code = LastError();
  if (code == 0 && !MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    code = LastError();
    MarkForDeletion(file, true);
  }
  int close_code = file_io::Close(handle_);
  if (code == 0) code = close_code;
  return code;
}

void TOutputFile::RemoveTemporary() {
  // The file is marked for deletion: closing it removes it.
  bool open = handle_ != file_io::kNoHandle;
  file_io::Close(handle_);
  if (!temp_.empty()) {
    if (!open) DeleteFileA(temp_.c_str());
    temp_.clear();
  }
}
