// Output files on Linux: the temporary file of a target, unnamed (O_TMPFILE)
// until it is complete, or named and removed on the signals that end the
// program where the file system has no unnamed files; and putting it in
// place (see output_file.h).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/file_io.h"
#include "platform/file_names.h"
#include "platform/linux/end_signals_linux.h"
#include "platform/output_file.h"
#include "platform/posix/folders.h"
#include "platform/winapi/errors.h"

namespace {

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

// The target's folder, open while the file is written (the new file is
// named in it), the entry that lets a signal handler remove a named
// temporary file, and the permissions the new file gets.
struct TOutputFile::TSystemSide {
  intptr_t folder = file_io::kNoHandle;
  int signal_slot = -1;
  mode_t mode = 0;
};

void TOutputFile::TSystemSideFree::operator()(TSystemSide* side) const { delete side; }

namespace {

// What an earlier target at `target` allows: 0 with `mode` its permissions
// and `replacing` set, or, where there is none, with the permissions a new
// file gets; else the code of why it may not be replaced.
int CheckTarget(const std::string& target, mode_t& mode, bool& replacing) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    // Only a regular file is replaced: never a folder, a FIFO or a device.
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    // A file without any write permission bit is read-only, for root too.
    if ((st.st_mode & 0222) == 0) return ERROR_ACCESS_DENIED;
    if (::access(target.c_str(), W_OK) != 0) return ErrnoCode();
    replacing = true;
    mode = st.st_mode & 07777;
    return 0;
  }
  if (errno != ENOENT) return ErrnoCode();
  const mode_t mask = ::umask(0);
  ::umask(mask);
  mode = 0666 & ~mask;
  return 0;
}

// Opens the target's folder ("" for the current one), or says why not.
// Opened for reading, so that it can be flushed once the new name is in it;
// a folder that may be written but not listed is still one to write into,
// only without that flush.
int OpenFolder(const std::string& folder_name, int& folder) {
  const char* path = folder_name.empty() ? "." : folder_name.c_str();
  folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0 && errno == EACCES) folder = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return folder < 0 ? ErrnoCode() : 0;
}

// An unnamed file in `folder`: if the program ends before it is complete,
// nothing of it remains. 0 with `fd` -1 where the file system has none.
int OpenUnnamed(int folder, int& fd) {
  fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) return 0;
  // A file system without unnamed files says so in one of these ways;
  // anything else is a real failure.
  return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? 0 : ErrnoCode();
}

// A named file in the folder `folder_name` beside `name`, which a signal
// that ends the program removes: `fd`, its path `temp`, and its entry with
// the signal handler `slot`. Its path is the one a signal handler unlinks,
// so it is spelled out in full.
int OpenNamed(const std::string& folder_name, const std::string& name, int& fd, std::string& temp, int& slot) {
  const std::string prefix = folder_name.empty() ? "" : folder_name == "/" ? folder_name : folder_name + "/";
  TEndSignalsHeld held;
  InstallEndSignalHandlers();
  for (int attempt = 0;; ++attempt) {
    std::string path = prefix + UniqueTemporaryName(name);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      slot = RememberTemporary(path);
      temp = std::move(path);
      return 0;
    }
    if (errno != EEXIST || attempt >= 100) return ErrnoCode();
  }
}

}  // namespace

int TOutputFile::CreateTemporary() {
  if (!system_) system_.reset(new TSystemSide);
  TSystemSide& side = *system_;
  if (int code = CheckTarget(target_, side.mode, replacing_)) return code;
  int folder = -1;
  if (int code = OpenFolder(folder_, folder)) return code;
  side.folder = folder;
  int fd = -1;
  int code = UnnamedTemporariesAllowed() ? OpenUnnamed(folder, fd) : 0;
  if (code == 0 && fd < 0) code = OpenNamed(folder_, name_, fd, temp_, side.signal_slot);
  if (code != 0) {
    file_io::Close(side.folder);
    return code;
  }
  handle_ = fd;
  return 0;
}

namespace {

// Names the complete file `from` (a path, or a name in `folder`) as `name`
// in `folder`, where no file of that name may be: one that appeared while
// the file was written (another run, another program) is kept, and the
// run fails with ERROR_FILE_EXISTS. `linked` says that `from` is the
// file's own /proc path, which only a link can name.
int PlaceNew(const char* from, int folder, const std::string& name, bool linked) {
  if (linked) {
    if (::linkat(AT_FDCWD, from, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return ErrnoCode();
  }
  if (::renameat2(folder, from, folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return ErrnoCode();
  // A file system that cannot rename without replacing: a link, which
  // never replaces, then the temporary name goes.
  if (::linkat(folder, from, folder, name.c_str(), 0) != 0) return ErrnoCode();
  ::unlinkat(folder, from, 0);
  return 0;
}

// Puts the complete file named `from` in `folder` in place of the earlier
// target `name`, in one rename.
int PlaceOver(const char* from, int folder, const std::string& name) {
  return ::renameat(folder, from, folder, name.c_str()) == 0 ? 0 : ErrnoCode();
}

// Gives the complete unnamed file `fd` its name in `folder`. A new target
// is linked straight to it; an earlier one is replaced by a link under a
// unique name and a rename over the target, with the end signals held off
// in between.
int NameUnnamed(int fd, int folder, const std::string& name, bool replacing) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (!replacing) return PlaceNew(self.c_str(), folder, name, true);
  TEndSignalsHeld held;
  std::string unique;
  for (int attempt = 0;; ++attempt) {
    unique = UniqueTemporaryName(name);
    if (::linkat(AT_FDCWD, self.c_str(), folder, unique.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt >= 100) return ErrnoCode();
  }
  const int code = PlaceOver(unique.c_str(), folder, name);
  if (code != 0) ::unlinkat(folder, unique.c_str(), 0);
  return code;
}

}  // namespace

int TOutputFile::EnsureRoom(uint64_t bytes) {
  if (handle_ == file_io::kNoHandle) return 0;
  const int fd = static_cast<int>(handle_);
  // The blocks taken now, without changing the file's size: the writes
  // that follow fill them, and a file system that is too full says so here.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
    room_ = bytes;
    return 0;
  }
  if (errno == ENOSPC || errno == EFBIG) return ERROR_DISK_FULL;
  // Otherwise (a file system that cannot, ...) its free space tells.
  struct statvfs room;
  if (::fstatvfs(fd, &room) != 0) return 0;  // not known: the writes will tell
  const uint64_t free_bytes = uint64_t{room.f_bavail} * uint64_t{room.f_frsize};
  return free_bytes < bytes ? ERROR_DISK_FULL : 0;
}

bool TOutputFile::TakeRoom(uint64_t from, uint64_t to) const {
  return ::fallocate(static_cast<int>(handle_), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                     static_cast<off_t>(to - from)) == 0;
}

void TOutputFile::GiveBackRoom() {
  // A file's blocks past its end stay taken until it is cut there (to the
  // size it has). Failing to give them back costs room, not data.
  struct stat st;
  const int fd = static_cast<int>(handle_);
  if (room_ > 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < room_) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, st.st_size);
  }
}

int TOutputFile::PutInPlace() {
  TSystemSide& side = *system_;
  int fd = static_cast<int>(handle_);
  int folder = static_cast<int>(side.folder);
  const std::string& name = name_;
  int code = ::fchmod(fd, side.mode) != 0 ? ErrnoCode() : 0;
  // Replacing an earlier file: make the new data durable before the rename,
  // so that a crash leaves the old file or the complete new one.
  if (code == 0 && replacing_ && ::fsync(fd) != 0) code = ErrnoCode();

  if (temp_.empty()) {
    if (code == 0) code = NameUnnamed(fd, folder, name, replacing_);
    int close_code = file_io::Close(handle_);
    if (code == 0) code = close_code;
  } else {
    int close_code = file_io::Close(handle_);
    if (code == 0) code = close_code;
    TEndSignalsHeld held;
    const std::string temp_name = ExtractFileName(temp_);
    if (code == 0) {
      code = replacing_ ? PlaceOver(temp_name.c_str(), folder, name) : PlaceNew(temp_name.c_str(), folder, name, false);
    }
    if (code == 0) {
      ForgetTemporary(side.signal_slot);
      temp_.clear();
    }
  }
  // The rename itself reaches the disk before the run reports success.
  if (code == 0 && replacing_) {
    if (int err = FlushFolder(folder)) code = ErrnoToSystemError(err);
  }
  file_io::Close(side.folder);
  return code;
}

void TOutputFile::RemoveTemporary() {
  // An unnamed file goes with its handle.
  file_io::Close(handle_);
  if (!temp_.empty()) {
    TEndSignalsHeld held;
    ::unlink(temp_.c_str());
    ForgetTemporary(system_->signal_slot);
    temp_.clear();
  }
  if (system_) file_io::Close(system_->folder);
}
