// Files on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/winapi/errors.h"
#include "platform/winapi/fd_io.h"
#include "platform/winapi/paths.h"

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RegularFileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Not readable: whether it is a file decides, so that reading it fails
    // with a report as it would for any unreadable file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

std::string FileNameForDisplay(const std::string& path) { return EscapeControlBytes(path); }

std::string ExpandFileName(const std::string& path) { return AbsolutePath(path); }

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

int LastSystemError() { return ErrnoCode(); }

std::string SysErrorMessage(int code) {
  if (code == ERROR_NO_ASSOCIATION) return "No application is associated with the specified file for this operation.";
  if (int err = SystemErrorToErrno(code)) return std::strerror(err);
  return Format("System error %d", code);
}

// ------------------------------------------------------------ pictures to show

std::string UserPictureFolder() {
  // A cache, not $XDG_RUNTIME_DIR: pictures can be gigabytes, and that is a
  // small file system in memory. A relative $XDG_CACHE_HOME is ignored, as
  // the base directory rules say.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base;
  if (cache && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    std::string home_dir = home && *home ? home : "";
    if (home_dir.empty()) {
      if (const passwd* user = ::getpwuid(::geteuid()); user && user->pw_dir) home_dir = user->pw_dir;
    }
    base = home_dir + "/.cache";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/kvd";
}

namespace {

// mkdir -p, each new folder only for the user.
int MakeFolders(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return ErrnoCode();
  std::string parent = ExtractFileDir(path);
  if (parent.empty() || parent == path) return ErrnoCode();
  if (int code = MakeFolders(parent)) return code;
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST ? 0 : ErrnoCode();
}

// Removes the entry `name` in the folder `dir`: a folder with all in it, a
// file or a link (never followed).
void RemoveEntry(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return;
  if (DIR* listing = ::fdopendir(sub)) {
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        RemoveEntry(::dirfd(listing), entry->d_name);
      }
    }
    ::closedir(listing);
  } else {
    ::close(sub);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

bool IsUserPictureFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool own = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  // Nobody else may put anything in it, nor rename what is in it.
  if (own && (st.st_mode & 077) != 0) own = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  return own;
}

int PrepareUserPictureFolder(const std::string& folder) {
  if (int code = MakeFolders(folder)) return code;
  return IsUserPictureFolder(folder) ? 0 : ERROR_ACCESS_DENIED;
}

int CreateUniqueFolder(const std::string& parent, std::string& folder) {
  std::string pattern = parent + "/XXXXXX";
  if (!::mkdtemp(pattern.data())) return ErrnoCode();
  folder = pattern;
  return 0;
}

void RemoveOldEntries(const std::string& parent, int64_t max_age_seconds) {
  DIR* listing = ::opendir(parent.c_str());
  if (!listing) return;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (static_cast<int64_t>(now) - static_cast<int64_t>(st.st_mtime) > max_age_seconds) {
      RemoveEntry(::dirfd(listing), entry->d_name);
    }
  }
  ::closedir(listing);
}

// ------------------------------------------------------------ system calls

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
    if (done <= 0) return done == 0 ? 112 : ErrnoCode();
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

// ------------------------------------------------------------ signals

namespace {

constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndSignals) sigaddset(&set, sig);
  return set;
}

// Holds the end signals off while it lives (in this thread).
class EndSignalsHeld {
 public:
  EndSignalsHeld() {
    sigset_t set = EndSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~EndSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  EndSignalsHeld(const EndSignalsHeld&) = delete;
  EndSignalsHeld& operator=(const EndSignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// The names of temporary files that exist at this moment, prepared for the
// signal handler, which does nothing but unlink them. A slot is filled and
// emptied only while the end signals are held off.
struct NamedTemporary {
  std::atomic<bool> used{false};
  char path[PATH_MAX];
};
NamedTemporary named_temporaries[8];

extern "C" void RemoveTemporariesAndEnd(int sig) {
  int saved_errno = errno;
  for (NamedTemporary& slot : named_temporaries) {
    if (slot.used.load()) ::unlink(slot.path);
  }
  // End as a program killed by this signal: the default action, on return.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

void InstallEndSignalHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : kEndSignals) {
    struct sigaction old;
    // A signal the program was told to ignore (nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveTemporariesAndEnd;
    action.sa_mask = EndSignals();
    ::sigaction(sig, &action, nullptr);
  }
}

// Call with the end signals held off. -1 when no slot is free or the name
// is too long to keep.
int RememberTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < static_cast<int>(std::size(named_temporaries)); ++i) {
    NamedTemporary& slot = named_temporaries[i];
    if (slot.used.load()) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.used.store(true);
    return i;
  }
  return -1;
}

void ForgetTemporary(int& slot) {
  if (slot >= 0) named_temporaries[slot].used.store(false);
  slot = -1;
}

// A name no other file in the folder is likely to have, of the form
// ".<name>.XXXXXX" (".kvd-XXXXXX" when that would be too long).
std::string UniqueTemporaryName(const std::string& name) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    static unsigned counter = 0;
    unsigned value = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter * 40503u;
    for (unsigned char& byte : random) byte = static_cast<unsigned char>(value >>= 5);
  }
  std::string tag;
  for (unsigned char byte : random) tag += kChars[byte % (sizeof kChars - 1)];
  std::string unique = "." + name + "." + tag;
  return unique.size() <= NAME_MAX ? unique : ".kvd-" + tag;
}

// Lets a test force the named temporary files that file systems without
// unnamed ones get.
bool UnnamedTemporariesAllowed() {
  const char* force = std::getenv("KVD_TEST_NAMED_TEMPORARY");
  return !(force && *force && std::strcmp(force, "0") != 0) && ::access("/proc/self/fd", X_OK) == 0;
}

}  // namespace

namespace file_io {

void WithEndSignalsBlocked(const std::function<void()>& run) {
  EndSignalsHeld held;
  run();
}

}  // namespace file_io

// ------------------------------------------------------------ TOutputFile

int TOutputFile::CreateTemporary(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    // Only a regular file is replaced: never a folder, a FIFO or a device.
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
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
  int folder = ::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return ErrnoCode();
  folder_ = folder;

  // An unnamed file in the target's folder: if the program ends before it
  // is complete, nothing of it remains.
  if (UnnamedTemporariesAllowed()) {
    int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      handle_ = fd;
      return 0;
    }
    // A file system without unnamed files says so in one of these ways;
    // anything else is a real failure.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      int code = ErrnoCode();
      file_io::Close(folder_);
      return code;
    }
  }

  // A named one, which a signal that ends the program removes.
  std::string temp = (dir.empty() ? "" : dir == "/" ? dir : dir + "/") + UniqueTemporaryName(ExtractFileName(target));
  EndSignalsHeld held;
  InstallEndSignalHandlers();
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      handle_ = fd;
      temp_ = temp;
      signal_slot_ = RememberTemporary(temp);
      return 0;
    }
    if (errno != EEXIST || attempt >= 100) {
      int code = ErrnoCode();
      file_io::Close(folder_);
      return code;
    }
    temp = (dir.empty() ? "" : dir == "/" ? dir : dir + "/") + UniqueTemporaryName(ExtractFileName(target));
  }
}

int TOutputFile::PutInPlace() {
  int fd = static_cast<int>(handle_);
  int folder = static_cast<int>(folder_);
  std::string name = ExtractFileName(target_);
  int code = ::fchmod(fd, target_mode_) != 0 ? ErrnoCode() : 0;
  // Replacing an earlier file: make the new data durable before the rename,
  // so that a crash leaves the old file or the complete new one.
  if (code == 0 && replacing_ && ::fsync(fd) != 0) code = ErrnoCode();

  if (temp_.empty()) {
    // The unnamed file gets its name now. A new target is linked straight
    // to it; an earlier one is replaced by a link under a unique name and a
    // rename over the target, with the end signals held off in between.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool placed = false;
    if (code == 0 && !replacing_) {
      if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        placed = true;
      } else if (errno != EEXIST) {
        code = ErrnoCode();
      }
    }
    if (code == 0 && !placed) {
      EndSignalsHeld held;
      std::string unique;
      for (int attempt = 0;; ++attempt) {
        unique = UniqueTemporaryName(name);
        if (::linkat(AT_FDCWD, self.c_str(), folder, unique.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
        if (errno != EEXIST || attempt >= 100) {
          code = ErrnoCode();
          break;
        }
      }
      if (code == 0 && ::renameat(folder, unique.c_str(), folder, name.c_str()) != 0) {
        code = ErrnoCode();
        ::unlinkat(folder, unique.c_str(), 0);
      }
    }
    int close_code = file_io::Close(handle_);
    if (code == 0) code = close_code;
  } else {
    int close_code = file_io::Close(handle_);
    if (code == 0) code = close_code;
    EndSignalsHeld held;
    if (code == 0 && ::renameat(folder, ExtractFileName(temp_).c_str(), folder, name.c_str()) != 0) {
      code = ErrnoCode();
    }
    if (code == 0) {
      ForgetTemporary(signal_slot_);
      temp_.clear();
    }
  }
  file_io::Close(folder_);
  return code;
}

void TOutputFile::RemoveTemporary() {
  // An unnamed file goes with its handle.
  file_io::Close(handle_);
  if (!temp_.empty()) {
    EndSignalsHeld held;
    ::unlink(temp_.c_str());
    ForgetTemporary(signal_slot_);
    temp_.clear();
  }
  file_io::Close(folder_);
}
