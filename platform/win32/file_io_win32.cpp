// The system calls behind the platform's files on Windows (see file_io.h).
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/file_io.h"

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
int LastError() { return static_cast<int>(GetLastError()); }

}  // namespace

namespace file_io {

// Returns 0 or the system's error code; handle and size are set only on success. With deny_write
// the open fails while another program has the file open for writing, and later writers are
// refused until the handle closes.
int OpenForReading(const std::string& path, bool deny_write, intptr_t& handle, uint64_t& size) {
  DWORD share = FILE_SHARE_READ | (deny_write ? 0 : FILE_SHARE_WRITE);
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return LastError();
  LARGE_INTEGER file_size;
  if (!GetFileSizeEx(file, &file_size)) {
    // Taken before CloseHandle, which may change the thread's last error.
    int code = LastError();
    CloseHandle(file);
    return code;
  }
  handle = reinterpret_cast<intptr_t>(file);
  size = static_cast<uint64_t>(file_size.QuadPart);
  return 0;
}

// Returns the bytes read, 0 at the end of the file, or -1 with error set. ReadFile counts in a
// DWORD, so one call asks for at most 1 GiB and may deliver less than n.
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
  // The offset goes in as two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle), data, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &at)) {
    DWORD code = GetLastError();
    // A read at a given offset reports the end of the file as a failure; returning 0 makes it look
    // the same as in Read.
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
    // A write that succeeds without taking a byte would repeat forever, so it ends the loop as a
    // full disk.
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
  // Given 0, the call picks an unused name and creates an empty file there. CREATE_ALWAYS below
  // therefore opens over that file, and a failed open has to delete it.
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

int Close(intptr_t& handle) {
  int result = 0;
  if (handle != kNoHandle && !CloseHandle(AsHandle(handle))) result = LastError();
  // Cleared even if closing failed, so a second Close does nothing and returns 0.
  handle = kNoHandle;
  return result;
}

}  // namespace file_io
