// Output files on Windows: the temporary file of a target, marked for
// deletion until it is put in place (see output_file.h).
#include <windows.h>

#include "platform/file_io.h"
#include "platform/file_names.h"
#include "platform/output_file.h"
#include "platform/sysutils.h"

namespace {

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
int LastError() { return static_cast<int>(GetLastError()); }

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

// Nothing beyond what both sides keep: the file marked for deletion is all.
struct TOutputFile::TSystemSide {};

void TOutputFile::TSystemSideFree::operator()(TSystemSide* side) const { delete side; }

int TOutputFile::CreateTemporary() {
  const std::string& target = target_;
  DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // Creating a file with normal attributes in place of a read-only,
    // hidden or system file is refused, as is replacing a folder.
    if (attributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) {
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
  const std::string& dir = folder_;
  char last = dir.empty() ? '\\' : dir.back();
  std::string prefix = dir.empty() || last == '\\' || last == '/' || last == ':' ? dir : dir + "\\";
  // A fresh name beside the target; CREATE_NEW never opens an existing file.
  // The file is marked for deletion at once, so that a program ended by
  // force (or a crash) leaves nothing; the mark goes just before the rename.
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  for (unsigned attempt = 0;; ++attempt) {
    unsigned long tag =
        static_cast<unsigned long>(now.QuadPart * 2654435761u + attempt * 40503u + GetCurrentProcessId());
    std::string temp = prefix + TemporaryName(name_, tag);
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

namespace {

// Flushes the folder that `path` names, so that a new name in it reaches
// the disk; a folder (or a file system) that cannot be flushed is left as
// the system keeps it.
void FlushFolder(const std::string& path) {
  HANDLE folder = CreateFileA(path.empty() ? "." : path.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(folder);
  CloseHandle(folder);
}

}  // namespace

int TOutputFile::EnsureRoom(uint64_t bytes) {
  std::string dir = folder_.empty() ? std::string(".") : folder_;
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(dir.c_str(), &available, nullptr, nullptr)) return 0;  // not known: the writes will tell
  return available.QuadPart < bytes ? ERROR_DISK_FULL : 0;
}

// Room is not taken ahead here: the writes take it.
bool TOutputFile::TakeRoom(uint64_t, uint64_t) const { return false; }
void TOutputFile::GiveBackRoom() {}

int TOutputFile::PutInPlace() {
  HANDLE file = AsHandle(handle_);
  // Replacing an earlier file: the new data reaches the disk before the
  // move, so that a crash leaves the old file or the complete new one.
  int code = replacing_ && !FlushFileBuffers(file) ? LastError() : 0;
  // The move happens while the file is still open (our handle shares the
  // right to delete it), so that nothing can take it between the two steps.
  // Only an earlier target that the user agreed to replace is replaced: one
  // that appeared while the file was written stays, and the run fails.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacing_ ? MOVEFILE_REPLACE_EXISTING : 0);
  if (code == 0 && !MarkForDeletion(file, false)) code = LastError();
  if (code == 0 && !MoveFileExA(temp_.c_str(), target_.c_str(), flags)) {
    code = LastError() == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : LastError();
    MarkForDeletion(file, true);
  }
  int close_code = file_io::Close(handle_);
  if (code == 0) code = close_code;
  if (code == 0 && replacing_) FlushFolder(folder_);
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
