// Files on Windows.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "../files.h"

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

int CloseFileHandle(intptr_t& handle) {
  int result = 0;
  if (handle != -1 && !CloseHandle(AsHandle(handle))) result = static_cast<int>(GetLastError());
  handle = -1;
  return result;
}

}  // namespace

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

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

// ---------------------------------------------------------------- TInputFile

TInputFile::TInputFile() = default;
TInputFile::~TInputFile() { Close(); }

int TInputFile::Open(const std::string& path, bool deny_write) {
  Close();
  DWORD share = FILE_SHARE_READ | (deny_write ? 0 : FILE_SHARE_WRITE);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    int code = static_cast<int>(GetLastError());
    CloseHandle(file);
    return code;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  size_ = static_cast<uint64_t>(size.QuadPart);
  if (!buffer_) buffer_.reset(new unsigned char[kBufferSize]);
  pos_ = end_ = buffer_.get();
  file_pos_ = 0;
  error_ = 0;
  return 0;
}

size_t TInputFile::ReadSlow(void* data, size_t n) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < n) {
    size_t available = static_cast<size_t>(end_ - pos_);
    if (available == 0) {
      if (handle_ == -1) break;
      size_t want = n - done;
      bool direct = want >= kBufferSize;
      unsigned char* target = direct ? out + done : buffer_.get();
      DWORD capacity = static_cast<DWORD>(std::min<size_t>(direct ? want : kBufferSize, 1u << 30));
      DWORD got = 0;
      if (!ReadFile(AsHandle(handle_), target, capacity, &got, nullptr)) {
        error_ = static_cast<int>(GetLastError());
        break;
      }
      if (got == 0) break;
      file_pos_ += got;
      if (direct) {
        done += got;
        continue;
      }
      pos_ = buffer_.get();
      end_ = pos_ + got;
      continue;
    }
    size_t take = std::min(available, n - done);
    std::memcpy(out + done, pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

void TInputFile::Seek(uint64_t position) {
  uint64_t buffer_start = file_pos_ - static_cast<uint64_t>(end_ - buffer_.get());
  if (handle_ != -1 && position >= buffer_start && position <= file_pos_) {
    pos_ = buffer_.get() + (position - buffer_start);
    return;
  }
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(position);
  if (handle_ != -1 && !SetFilePointerEx(AsHandle(handle_), to, nullptr, FILE_BEGIN)) {
    error_ = static_cast<int>(GetLastError());
  }
  file_pos_ = position;
  pos_ = end_ = buffer_.get();
}

void TInputFile::Close() { CloseFileHandle(handle_); }

// --------------------------------------------------------------- TOutputFile

TOutputFile::TOutputFile() = default;
TOutputFile::~TOutputFile() { Discard(); }

int TOutputFile::Create(const std::string& target) {
  Discard();
  error_ = 0;
  replacing_ = false;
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
    if (probe == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
    CloseHandle(probe);
    replacing_ = true;
  } else {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND) return static_cast<int>(code);
  }
  std::string dir = ExtractFileDir(target);
  std::string name = ExtractFileName(target);
  if (name.empty()) return ERROR_INVALID_NAME;
  std::string prefix = dir.empty() ? "" : (dir.back() == '\\' || dir.back() == '/' || dir.back() == ':' ? dir : dir + "\\");
  // A fresh name beside the target; CREATE_NEW never opens an existing file.
  for (unsigned attempt = 0;; ++attempt) {
    std::string temp = prefix + "~" + name + Format(".%08lx.tmp", static_cast<unsigned long>(GetTickCount() * 2654435761u + attempt * 40503u + GetCurrentProcessId()));
    HANDLE file = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = reinterpret_cast<intptr_t>(file);
      temp_ = temp;
      break;
    }
    DWORD code = GetLastError();
    if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) || attempt > 100) return static_cast<int>(code);
  }
  target_ = target;
  if (!buffer_) buffer_.reset(new unsigned char[kBufferSize]);
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
  return 0;
}

bool TOutputFile::Flush() {
  const unsigned char* p = buffer_.get();
  while (p < pos_) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(pos_ - p);
    if (!WriteFile(AsHandle(handle_), p, chunk, &written, nullptr) || written == 0) {
      error_ = written == 0 && GetLastError() == 0 ? ERROR_DISK_FULL : static_cast<int>(GetLastError());
      return false;
    }
    p += written;
  }
  pos_ = buffer_.get();
  return true;
}

bool TOutputFile::WriteSlow(const void* data, size_t n) {
  if (handle_ == -1 || error_ != 0) {
    if (error_ == 0) error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  const auto* in = static_cast<const unsigned char*>(data);
  while (n > 0) {
    if (pos_ == end_ && !Flush()) return false;
    size_t take = std::min(n, static_cast<size_t>(end_ - pos_));
    std::memcpy(pos_, in, take);
    pos_ += take;
    in += take;
    n -= take;
  }
  return true;
}

unsigned char* TOutputFile::ReserveSlow(size_t n) {
  if (handle_ == -1 || error_ != 0) {
    if (error_ == 0) error_ = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (n > static_cast<size_t>(end_ - buffer_.get()) || !Flush()) {
    if (error_ == 0) error_ = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  unsigned char* at = pos_;
  pos_ += n;
  return at;
}

int TOutputFile::Commit() {
  if (handle_ == -1) return error_ ? error_ : ERROR_INVALID_HANDLE;
  int code = error_;
  if (code == 0 && !Flush()) code = error_;
  // Replacing an earlier file: the new data reaches the disk before the
  // move, so that a crash leaves the old file or the complete new one.
  if (code == 0 && replacing_ && !FlushFileBuffers(AsHandle(handle_))) code = static_cast<int>(GetLastError());
  int close_code = CloseFileHandle(handle_);
  if (code == 0) code = close_code;
  if (code == 0 && !MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    code = static_cast<int>(GetLastError());
  }
  if (code != 0) {
    error_ = code;
    Discard();
    return code;
  }
  temp_.clear();
  return 0;
}

void TOutputFile::Discard() {
  CloseFileHandle(handle_);
  if (!temp_.empty()) {
    DeleteFileA(temp_.c_str());
    temp_.clear();
  }
  pos_ = end_ = nullptr;
}
