// The system calls behind the platform's files on Linux (see file_io.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_io.h"
#include "platform/winapi/errors.h"

namespace file_io {

int OpenForReading(const std::string& path, bool /*deny_write: no sharing modes here*/, intptr_t& handle,
                   uint64_t& size) {
  // Without blocking, so that a FIFO never holds the program up; only a
  // regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ErrnoCode();
  struct stat st;
  int code = 0;
  if (::fstat(fd, &st) != 0) {
    code = ErrnoCode();
  } else if (!S_ISREG(st.st_mode)) {
    code = ERROR_ACCESS_DENIED;
  } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    code = ErrnoCode();
  }
  if (code) {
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

int64_t ReadAt(intptr_t handle, uint64_t offset, void* data, size_t n, int& error) {
  while (true) {
    ssize_t got = ::pread(static_cast<int>(handle), data, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = ErrnoCode();
    return got;
  }
}

int WriteAllAt(intptr_t handle, uint64_t offset, const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t done = ::pwrite(static_cast<int>(handle), data, n, static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return done == 0 ? ERROR_DISK_FULL : ErrnoCode();
    data += done;
    offset += static_cast<uint64_t>(done);
    n -= static_cast<size_t>(done);
  }
  return 0;
}

// In $TMPDIR, else /var/tmp (on disk: /tmp is often memory); an unnamed
// file where the file system has them, else a named one removed at once.
int CreateScratch(intptr_t& handle) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string folder = tmpdir && *tmpdir ? tmpdir : "/var/tmp";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) folder = "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = folder + "/.kvd-scratch.XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return ErrnoCode();
    ::unlink(name.c_str());
  }
  handle = fd;
  return 0;
}

// A close that fails after writes means lost data.
int Close(intptr_t& handle) {
  int result = 0;
  if (handle >= 0 && ::close(static_cast<int>(handle)) != 0 && errno != EINTR) result = ErrnoCode();
  handle = kNoHandle;
  return result;
}

}  // namespace file_io
