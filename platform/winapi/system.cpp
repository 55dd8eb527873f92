// File attributes, the last error and the shell, on Linux.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/spawn.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/winapi_linux.h"

namespace {
thread_local DWORD last_error = 0;
}  // namespace

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

DWORD GetFileAttributesA(LPCSTR path) {
  struct stat st;
  if (::lstat(path, &st) != 0) {
    Fail(errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISLNK(st.st_mode)) {
    DWORD attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (::stat(path, &target) == 0 && S_ISDIR(target.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    return attributes;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((st.st_mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  struct stat st;
  if (::stat(path, &st) != 0) return Fail(errno);
  mode_t mode = st.st_mode & 07777;
  mode_t wanted = mode;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    wanted &= static_cast<mode_t>(~0222);
  } else if ((mode & 0222) == 0) {
    wanted |= S_IWUSR;
  }
  if (wanted != mode && ::chmod(path, wanted) != 0) return Fail(errno);
  return TRUE;
}

namespace {

// How long xdg-open has to fail before it counts as started: it ends at
// once where the desktop opens the file itself, but stays as long as the
// viewer where it runs the viewer itself.
constexpr int kShellSettleMilliseconds = 3000;

HINSTANCE NoProgramToOpen() {
  SetLastError(ERROR_NO_ASSOCIATION);
  return reinterpret_cast<HINSTANCE>(uintptr_t{SE_ERR_NOASSOC});
}

}  // namespace

HINSTANCE ShellExecuteA(HWND, LPCSTR verb, LPCSTR file, LPCSTR, LPCSTR directory, int) {
  (void)verb;  // only "open" is asked for; xdg-open opens
  // In a session of its own, so that the viewer outlives us.
  THelperOptions options;
  if (directory && *directory) options.folder = directory;
  options.own_session = true;
  const pid_t child = StartHelper({"xdg-open", file}, options);
  if (child < 0) return NoProgramToOpen();
  // Started: wait a moment for it to fail. One still running then is left
  // to itself; it is reaped when this program ends.
  bool failed = false;
  for (int waited = 0; waited < kShellSettleMilliseconds; waited += 20) {
    int status;
    pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) {
      failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      break;
    }
    if (ended < 0 && errno != EINTR) break;
    ::usleep(20000);
  }
  return failed ? NoProgramToOpen() : reinterpret_cast<HINSTANCE>(uintptr_t{33});
}

void SHChangeNotify(LONG, UINT, LPCVOID, LPCVOID) {}
