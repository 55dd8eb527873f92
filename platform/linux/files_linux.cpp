// Files on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/fd_io.h"
#include "platform/winapi/paths.h"

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ExpandFileName(const std::string& path) { return AbsolutePath(path); }

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

int LastSystemError() { return ErrnoCode(); }

std::string SysErrorMessage(int code) {
  if (int err = SystemErrorToErrno(code)) return std::strerror(err);
  return Format("System error %d", code);
}

// ------------------------------------------------------------ system calls

namespace file_io {

int OpenForReading(const std::string& path, bool /*deny_write: no sharing modes here*/, intptr_t& handle,
                   uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoCode();
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int code = S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ErrnoCode();
    ::close(fd);
    return code;
  }
  handle = fd;
  size = static_cast<uint64_t>(st.st_size);
  return 0;
}

int64_t Read(intptr_t handle, void* data, size_t n, int& error) {
  while (true) {
    ssize_t got = ::read(static_cast<int>(handle), data, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = ErrnoCode();
    return got;
  }
}

int Seek(intptr_t handle, uint64_t position) {
  return ::lseek(static_cast<int>(handle), static_cast<off_t>(position), SEEK_SET) < 0 ? ErrnoCode() : 0;
}

int WriteAll(intptr_t handle, const unsigned char* data, size_t n) {
  int err = WriteFully(static_cast<int>(handle), data, n);
  return err ? ErrnoToSystemError(err) : 0;
}

// A close that fails after writes means lost data.
int Close(intptr_t& handle) {
  int result = 0;
  if (handle >= 0 && ::close(static_cast<int>(handle)) != 0 && errno != EINTR) result = ErrnoCode();
  handle = kNoHandle;
  return result;
}

}  // namespace file_io

// ------------------------------------------------------------ TOutputFile

int TOutputFile::CreateTemporary(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    // A file without any write permission bit is read-only, for root too.
    if ((st.st_mode & 0222) == 0) return ERROR_ACCESS_DENIED;
    if (::access(target.c_str(), W_OK) != 0) return ErrnoCode();
    replacing_ = true;
    target_mode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return ErrnoCode();
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    target_mode_ = 0666 & ~mask;
  }
  std::string dir = ExtractFileDir(target);
  std::string prefix = dir.empty() ? "" : (dir == "/" ? dir : dir + "/");
  std::string temp = prefix + "." + ExtractFileName(target) + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoCode();
  handle_ = fd;
  temp_ = temp;
  return 0;
}

int TOutputFile::PutInPlace() {
  int fd = static_cast<int>(handle_);
  int code = ::fchmod(fd, target_mode_) != 0 ? ErrnoCode() : 0;
  // Replacing an earlier file: make the new data durable before the rename,
  // so that a crash leaves the old file or the complete new one.
  if (code == 0 && replacing_ && ::fsync(fd) != 0) code = ErrnoCode();
  int close_code = file_io::Close(handle_);
  if (code == 0) code = close_code;
  if (code == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) code = ErrnoCode();
  return code;
}

void TOutputFile::RemoveTemporary() {
  file_io::Close(handle_);
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}
