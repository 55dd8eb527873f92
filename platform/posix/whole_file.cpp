// Small files read and written whole (see whole_file.h).
#include "platform/posix/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd_io.h"
#include "platform/posix/folders.h"

namespace {

int ReadToEnd(int fd, std::string& text, size_t max_size) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<uint64_t>(st.st_size) > max_size) return EFBIG;
  // Room for one byte more than the size said, to see the end at once;
  // more when the file has grown, but never past one byte over the bound.
  const size_t limit = max_size < SIZE_MAX ? max_size + 1 : SIZE_MAX;
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (true) {
    if (got == text.size()) {
      if (got >= limit) return EFBIG;
      text.resize(text.size() > limit / 2 ? limit : text.size() * 2);
    }
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return got > max_size ? EFBIG : 0;
}

}  // namespace

int ReadWholeFile(const std::string& path, std::string& text, TLinks links, size_t max_size) {
  text.clear();
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == TLinks::kRefuse ? O_NOFOLLOW : 0);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return errno;
  const int err = ReadToEnd(fd, text, max_size);
  ::close(fd);
  if (err) text.clear();
  return err;
}

int WriteWholeFile(const std::string& path, std::string_view text, mode_t mode, const std::string& temporary_prefix) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temporary = folder + "/" + temporary_prefix + "XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = WriteFully(fd, text.data(), text.size());
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return err;
  }
  // The rename itself reaches the disk with the folder.
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return 0;  // not listable: nothing to flush it through
  err = FlushFolder(folder_fd);
  ::close(folder_fd);
  return err;
}
