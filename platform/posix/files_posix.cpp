// Files on Linux.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../files.h"
#include "errors_posix.h"

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;

int ErrnoCode() { return ErrnoToSystemError(errno); }

// Closes a descriptor; a close that fails after writes means lost data.
int CloseDescriptor(intptr_t& handle) {
  int result = 0;
  if (handle >= 0 && ::close(static_cast<int>(handle)) != 0 && errno != EINTR) result = ErrnoCode();
  handle = -1;
  return result;
}

// Writes all n bytes; 0 or an error code.
int WriteAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t done = ::write(fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return done == 0 ? 112 : ErrnoCode();
    data += done;
    n -= static_cast<size_t>(done);
  }
  return 0;
}

// Writes one buffer at a time on a thread of its own, so that copying the
// data into the system overlaps with making the next buffer. The first
// failure sticks: later buffers are not written.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~WriteBehind() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Waits for the buffer before, then starts on this one. Returns the error
  // of an earlier write, and then does not take the buffer.
  int Submit(const unsigned char* data, size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (error_) return error_;
    data_ = data;
    size_ = n;
    busy_ = true;
    changed_.notify_all();
    return 0;
  }

  // Waits until every buffer taken is written; the first error, or 0.
  int Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return error_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return busy_ || stop_; });
      if (busy_) {
        const unsigned char* data = data_;
        size_t n = size_;
        lock.unlock();
        int code = WriteAll(fd_, data, n);
        lock.lock();
        if (code && !error_) error_ = code;
        busy_ = false;
        changed_.notify_all();
      } else {
        return;
      }
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;  // last: starts once the rest is set up
};

WriteBehind* WriterOf(const std::shared_ptr<void>& p) { return static_cast<WriteBehind*>(p.get()); }

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string ExpandFileName(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  std::string dir = cwd;
  if (dir.back() != '/') dir += '/';
  return path.empty() ? cwd : dir + path;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

int LastSystemError() { return ErrnoCode(); }

// ---------------------------------------------------------------- TInputFile

TInputFile::TInputFile() = default;
TInputFile::~TInputFile() { Close(); }

int TInputFile::Open(const std::string& path, bool /*deny_write: no sharing modes here*/) {
  Close();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoCode();
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int code = S_ISDIR(st.st_mode) ? 5 : ErrnoCode();
    ::close(fd);
    return code;
  }
  handle_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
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
      if (handle_ < 0) break;
      // Large reads go straight to the caller; small ones refill the buffer.
      size_t want = n - done;
      unsigned char* target = want >= kBufferSize ? out + done : buffer_.get();
      size_t capacity = want >= kBufferSize ? want : kBufferSize;
      ssize_t got = ::read(static_cast<int>(handle_), target, capacity);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error_ = ErrnoCode();
        break;
      }
      if (got == 0) break;
      file_pos_ += static_cast<uint64_t>(got);
      if (target != buffer_.get()) {
        done += static_cast<size_t>(got);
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
  // Within the buffer: just move in it.
  uint64_t buffer_start = file_pos_ - static_cast<uint64_t>(end_ - buffer_.get());
  if (handle_ >= 0 && position >= buffer_start && position <= file_pos_) {
    pos_ = buffer_.get() + (position - buffer_start);
    return;
  }
  if (handle_ >= 0 && ::lseek(static_cast<int>(handle_), static_cast<off_t>(position), SEEK_SET) < 0) {
    error_ = ErrnoCode();
  }
  file_pos_ = position;
  pos_ = end_ = buffer_.get();
}

void TInputFile::Close() { CloseDescriptor(handle_); }

// --------------------------------------------------------------- TOutputFile

TOutputFile::TOutputFile() = default;
TOutputFile::~TOutputFile() { Discard(); }

int TOutputFile::Create(const std::string& target) {
  Discard();
  error_ = 0;
  struct stat st;
  replacing_ = false;
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 5;
    // A file without any write permission bit is read-only, for root too.
    if ((st.st_mode & 0222) == 0) return 5;
    if (::access(target.c_str(), W_OK) != 0) return ErrnoCode();
    replacing_ = true;
    target_mode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return ErrnoCode();
  }
  std::string dir = ExtractFileDir(target);
  std::string name = ExtractFileName(target);
  if (name.empty()) return 3;
  std::string prefix = dir.empty() ? "" : (dir == "/" ? dir : dir + "/");
  std::string temp = prefix + "." + name + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoCode();
  if (!replacing_) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    target_mode_ = 0666 & ~mask;
  }
  handle_ = fd;
  temp_ = temp;
  target_ = target;
  if (!buffer_) buffer_.reset(new unsigned char[kBufferSize]);
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
  return 0;
}

bool TOutputFile::Flush() {
  size_t n = static_cast<size_t>(pos_ - buffer_.get());
  if (n == 0) return true;
  if (!write_behind_) {
    write_behind_ = std::shared_ptr<void>(new WriteBehind(static_cast<int>(handle_)),
                                          [](void* p) { delete static_cast<WriteBehind*>(p); });
    spare_.reset(new unsigned char[kBufferSize]);
  }
  if (int code = WriterOf(write_behind_)->Submit(buffer_.get(), n)) {
    error_ = code;
    return false;
  }
  // Fill the other buffer while this one is written.
  buffer_.swap(spare_);
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
  return true;
}

bool TOutputFile::WriteSlow(const void* data, size_t n) {
  if (handle_ < 0 || error_ != 0) {
    if (error_ == 0) error_ = 6;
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
  if (handle_ < 0 || error_ != 0) {
    if (error_ == 0) error_ = 6;
    return nullptr;
  }
  if (n > static_cast<size_t>(end_ - buffer_.get()) || !Flush()) {
    if (error_ == 0) error_ = 6;
    return nullptr;
  }
  unsigned char* at = pos_;
  pos_ += n;
  return at;
}

int TOutputFile::Commit() {
  if (handle_ < 0) return error_ ? error_ : 6;
  int fd = static_cast<int>(handle_);
  int code = error_;
  // The last, partly filled buffer is written here, after the others.
  if (write_behind_) {
    int behind = WriterOf(write_behind_)->Finish();
    write_behind_.reset();
    if (code == 0) code = behind;
  }
  if (code == 0) code = WriteAll(fd, buffer_.get(), static_cast<size_t>(pos_ - buffer_.get()));
  if (code == 0 && ::fchmod(fd, target_mode_) != 0) code = ErrnoCode();
  // Replacing an earlier file: make the new data durable before the rename,
  // so that a crash leaves the old file or the complete new one.
  if (code == 0 && replacing_ && ::fsync(fd) != 0) code = ErrnoCode();
  int close_code = CloseDescriptor(handle_);
  if (code == 0) code = close_code;
  if (code == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) code = ErrnoCode();
  if (code != 0) {
    error_ = code;
    Discard();
    return code;
  }
  temp_.clear();
  return 0;
}

void TOutputFile::Discard() {
  write_behind_.reset();  // waits for a write under way
  CloseDescriptor(handle_);
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  pos_ = end_ = nullptr;
}
