// Whole writes to a file descriptor (see fd_io.h).
#include "platform/posix/fd_io.h"

#include <unistd.h>

#include <cerrno>

// Loops over write until nothing is left; a zero size never touches fd.
int WriteFully(int fd, const void* data, size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Trying again here could spin forever, since size would not shrink.
    if (n == 0) return ENOSPC;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}
