// Platform-neutral file helpers.
#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/winapi/winapi.h"

namespace {

bool IsNameDelimiter(char c) {
#ifdef _WIN32
  // A path typed with forward slashes still has its folders split there, so
  // that a new extension never lands in another folder.
  return c == '\\' || c == '/' || c == ':';
#else
  return c == '/';
#endif
}

}  // namespace

std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '.') return path.substr(0, i) + ext;
    if (IsNameDelimiter(path[i])) break;
  }
  return path + ext;
}

std::string ExtractFileName(const std::string& path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (IsNameDelimiter(path[i])) return path.substr(i + 1);
  }
  return path;
}

std::string ExtractFileDir(const std::string& path) {
  size_t i = path.size();
  while (i > 0 && !IsNameDelimiter(path[i - 1])) --i;
  if (i == 0) return "";
  // i is just past the last delimiter. Keep it when the folder is a root:
  // "/" on Linux, "C:\" or "C:" on Windows.
  std::string dir = path.substr(0, i);
  if (dir.size() == 1 && dir[0] == kPathDelim) return dir;
#ifdef _WIN32
  if (dir.back() == ':') return dir;
  if (dir.size() == 3 && dir[1] == ':') return dir;
#endif
  dir.pop_back();
  return dir;
}

std::string EscapeControlBytes(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char value) {
    out += "\\x";
    out += kHex[value >> 4];
    out += kHex[value & 15];
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A valid UTF-8 sequence stays whole, except the C1 controls U+0080 to
    // U+009F (C2 80 to C2 9F); any other byte of 0x80 and above stands for
    // itself, and the raw C1 bytes 0x80 to 0x9F are escaped.
    size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool valid = length > 0 && i + length <= n;
    for (size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length == 3) {
      unsigned char d = bytes[i + 1];
      valid = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);  // overlong, surrogates
    }
    if (valid && length == 4) {
      unsigned char d = bytes[i + 1];
      valid = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);  // overlong, beyond U+10FFFF
    }
    if (!valid) {
      if (c <= 0x9F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    } else if (c == 0xC2 && bytes[i + 1] <= 0x9F) {
      escape(c);
      escape(bytes[i + 1]);
      i += 2;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

bool IsDiskFullError(int code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

// ------------------------------------------------------------ open files

namespace {

constexpr size_t kBufferSize = size_t{1} << 20;
// An input file's own buffer serves headers, tables and other small reads;
// bulk data is read in blocks (TReadAhead) or straight into the caller's
// memory.
constexpr size_t kInputBufferSize = size_t{64} << 10;

}  // namespace

namespace {

// A thread of its own that runs one job at a time. It never takes the
// signals that end the program: they go to the main thread, which can hold
// them off while it names or removes a temporary file. What a job writes,
// the caller may read once Wait has returned.
class JobThread {
 public:
  JobThread() {
    file_io::WithEndSignalsBlocked([this] { thread_ = std::thread([this] { Run(); }); });
  }
  ~JobThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Waits for the job before, then starts this one.
  void Start(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
    job_ = std::move(job);
    changed_.notify_all();
  }

  // Waits until no job is under way.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return job_ || stop_; });
      if (!job_) return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

// Writes one buffer at a time on a thread of its own, so that copying the
// data into the system overlaps with making the next buffer. The first
// failure sticks: later buffers are not written.
class TOutputFile::WriteBehind {
 public:
  explicit WriteBehind(intptr_t handle) : handle_(handle) {}

  // Waits for the buffer before, then starts on this one, which goes to
  // `offset` in the file. Returns the error of an earlier write, and then
  // does not take the buffer.
  int Submit(const unsigned char* data, size_t n, uint64_t offset) {
    thread_.Wait();
    if (error_) return error_;
    thread_.Start([this, data, n, offset] { error_ = file_io::WriteAllAt(handle_, offset, data, n); });
    return 0;
  }

  // Waits until every buffer taken is written; the first error, or 0.
  int Finish() {
    thread_.Wait();
    return error_;
  }

 private:
  intptr_t handle_;
  int error_ = 0;
  JobThread thread_;
};

// ------------------------------------------------------------ read-ahead

class TReadAhead::Reader {
 public:
  Reader(TInputFile& file, size_t block_bytes, size_t slack) : file_(file), block_bytes_(block_bytes) {
    for (auto& buffer : buffers_) buffer = NewBuffer(block_bytes + slack);
  }

  size_t Read(uint64_t offset, size_t n, const unsigned char*& data, int& error, uint64_t next_offset,
              size_t next_n) {
    n = std::min(n, block_bytes_);
    thread_.Wait();
    // The buffer the caller had is free again; the other one holds what was
    // read ahead, if anything.
    current_ = 1 - current_;
    size_t got;
    if (has_ahead_ && ahead_offset_ == offset && ahead_size_ == n) {
      got = ahead_got_;
      error = ahead_error_;
    } else {
      got = file_.ReadAt(offset, buffers_[current_].get(), n, error);
    }
    has_ahead_ = false;
    data = buffers_[current_].get();
    if (next_n > 0) {
      ahead_offset_ = next_offset;
      ahead_size_ = std::min(next_n, block_bytes_);
      unsigned char* target = buffers_[1 - current_].get();
      thread_.Start([this, target] {
        ahead_got_ = file_.ReadAt(ahead_offset_, target, ahead_size_, ahead_error_);
        has_ahead_ = true;
      });
    }
    return got;
  }

 private:
  TInputFile& file_;
  const size_t block_bytes_;
  TBuffer buffers_[2];
  int current_ = 1;  // the buffer the caller has
  uint64_t ahead_offset_ = 0;
  size_t ahead_size_ = 0;
  size_t ahead_got_ = 0;
  int ahead_error_ = 0;
  bool has_ahead_ = false;
  JobThread thread_;  // last: it goes first, so no job outlives the rest
};

TReadAhead::TReadAhead(TInputFile& file, size_t block_bytes, size_t slack)
    : reader_(std::make_unique<Reader>(file, block_bytes, slack)) {}
TReadAhead::~TReadAhead() = default;

size_t TReadAhead::Read(uint64_t offset, size_t n, const unsigned char*& data, int& error, uint64_t next_offset,
                        size_t next_n) {
  return reader_->Read(offset, n, data, error, next_offset, next_n);
}

// ------------------------------------------------------------ block work

int TBlockWork::Workers() {
  static const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  return workers;
}

namespace {
// Thrown to a worker that waits for the turn of a block after a failure.
struct WorkStopped {};

// Tells the processor that this thread is waiting for another one.
void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}
}  // namespace

void TBlockWork::Run(uint64_t count, const std::function<void(int, uint64_t)>& work) {
  next_ = 0;
  turn_ = 0;
  failed_ = false;
  count_ = count;
  failure_ = nullptr;
  const auto run = [&](int worker) {
    while (!failed_) {
      const uint64_t block = next_++;
      if (block >= count_) return;
      try {
        work(worker, block);
      } catch (const WorkStopped&) {
        return;
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failed_ || block < failed_block_) {
          failure_ = std::current_exception();
          failed_block_ = block;
        }
        failed_ = true;
        changed_.notify_all();
        return;
      }
    }
  };
  const int helpers = static_cast<int>(std::min<uint64_t>(Workers(), count)) - 1;
  std::vector<std::thread> threads;
  file_io::WithEndSignalsBlocked([&] {
    for (int i = 1; i <= helpers; ++i) {
      try {
        threads.emplace_back(run, i);
      } catch (const std::system_error&) {
        break;  // the system gives no more threads: fewer workers do it
      }
    }
  });
  run(0);
  for (auto& thread : threads) thread.join();
  if (failure_) std::rethrow_exception(failure_);
}

void TBlockWork::InOrder(uint64_t block, const std::function<void()>& step) {
  // The block before is mostly about to finish on another processor: look
  // again for a while before going to sleep.
  if (turn_ != block) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    while (turn_ != block && !failed_ && std::chrono::steady_clock::now() < until) Pause();
  }
  if (turn_ != block) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == block || failed_; });
    if (turn_ != block) throw WorkStopped();
  }
  step();  // a failure stops the blocks after this one (see Run)
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++turn_;
  }
  changed_.notify_all();
}

TInputFile::TInputFile() = default;
TInputFile::~TInputFile() { Close(); }

int TInputFile::Open(const std::string& path, bool deny_write) {
  Close();
  if (int code = file_io::OpenForReading(path, deny_write, handle_, size_)) return code;
  if (!buffer_) buffer_ = NewBuffer(kInputBufferSize);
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
      if (handle_ == file_io::kNoHandle) break;
      // Large reads go straight to the caller; small ones refill the buffer.
      size_t want = n - done;
      bool direct = want >= kInputBufferSize;
      unsigned char* target = direct ? out + done : buffer_.get();
      int64_t got = file_io::Read(handle_, target, direct ? want : kInputBufferSize, error_);
      if (got <= 0) break;
      file_pos_ += static_cast<uint64_t>(got);
      if (direct) {
        done += static_cast<size_t>(got);
      } else {
        pos_ = buffer_.get();
        end_ = pos_ + got;
      }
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
  if (handle_ != file_io::kNoHandle && position >= buffer_start && position <= file_pos_) {
    pos_ = buffer_.get() + (position - buffer_start);
    return;
  }
  if (handle_ != file_io::kNoHandle) {
    if (int code = file_io::Seek(handle_, position)) error_ = code;
  }
  file_pos_ = position;
  pos_ = end_ = buffer_.get();
}

size_t TInputFile::ReadAt(uint64_t offset, void* data, size_t n, int& error) const {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  error = 0;
  while (done < n && handle_ != file_io::kNoHandle) {
    int64_t got = file_io::ReadAt(handle_, offset + done, out + done, n - done, error);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void TInputFile::Close() { file_io::Close(handle_); }

TOutputFile::TOutputFile() = default;
TOutputFile::~TOutputFile() { Discard(); }

int TOutputFile::Create(const std::string& target) {
  Discard();
  error_ = 0;
  replacing_ = false;
  if (ExtractFileName(target).empty()) return ERROR_PATH_NOT_FOUND;
  if (int code = CreateTemporary(target)) return code;
  target_ = target;
  if (!buffer_) buffer_ = NewBuffer(kBufferSize);
  buffer_offset_ = 0;
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
  return 0;
}

bool TOutputFile::Flush() {
  size_t n = static_cast<size_t>(pos_ - buffer_.get());
  if (n == 0) return true;
  if (!write_behind_) {
    write_behind_ = std::make_unique<WriteBehind>(handle_);
    if (!spare_) spare_ = NewBuffer(kBufferSize);
  }
  if (int code = write_behind_->Submit(buffer_.get(), n, buffer_offset_)) {
    error_ = code;
    return false;
  }
  buffer_offset_ += n;
  // Fill the other buffer while this one is written.
  buffer_.swap(spare_);
  pos_ = buffer_.get();
  end_ = pos_ + kBufferSize;
  return true;
}

bool TOutputFile::WriteSlow(const void* data, size_t n) {
  if (handle_ == file_io::kNoHandle || error_ != 0) {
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
  if (handle_ == file_io::kNoHandle || error_ != 0 || n > kBufferSize) {
    if (error_ == 0) error_ = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!Flush()) return nullptr;
  unsigned char* at = pos_;
  pos_ += n;
  return at;
}

unsigned char* TOutputFile::ReserveAtSlow(uint64_t offset, size_t n) {
  if (handle_ == file_io::kNoHandle || error_ != 0 || n > kBufferSize) {
    if (error_ == 0) error_ = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (!Flush()) return nullptr;
  buffer_offset_ = offset;
  unsigned char* at = pos_;
  pos_ += n;
  return at;
}

int TOutputFile::WriteAt(uint64_t offset, const void* data, size_t n) const {
  if (handle_ == file_io::kNoHandle) return ERROR_INVALID_HANDLE;
  return file_io::WriteAllAt(handle_, offset, static_cast<const unsigned char*>(data), n);
}

int TOutputFile::Commit() {
  if (handle_ == file_io::kNoHandle) return error_ ? error_ : ERROR_INVALID_HANDLE;
  int code = error_;
  // The last, partly filled buffer is written here, after the others.
  if (write_behind_) {
    int behind = write_behind_->Finish();
    write_behind_.reset();
    if (code == 0) code = behind;
  }
  if (code == 0) {
    code = file_io::WriteAllAt(handle_, buffer_offset_, buffer_.get(), static_cast<size_t>(pos_ - buffer_.get()));
  }
  if (code == 0) code = PutInPlace();
  if (code != 0) {
    error_ = code;
    Discard();
    return code;
  }
  temp_.clear();
  pos_ = end_ = nullptr;
  return 0;
}

void TOutputFile::Discard() {
  write_behind_.reset();  // waits for a write under way
  RemoveTemporary();
  pos_ = end_ = nullptr;
}

// ------------------------------------------------------------ scratch files

TScratchFile::TScratchFile() = default;
TScratchFile::~TScratchFile() { Close(); }

int TScratchFile::Create() {
  Close();
  if (int code = file_io::CreateScratch(handle_)) return code;
  if (!buffer_) buffer_ = NewBuffer(kBufferSize);
  buffer_offset_ = 0;
  used_ = 0;
  size_ = 0;
  error_ = 0;
  return 0;
}

int TScratchFile::WriteAt(uint64_t offset, const void* data, size_t n) {
  const auto* in = static_cast<const unsigned char*>(data);
  while (n > 0 && error_ == 0) {
    if (offset < buffer_offset_ + used_) return error_ = ERROR_INVALID_PARAMETER;  // writes go forward only
    // A gap that fits the buffer is filled with zeros there; a larger one
    // is left to the file, where it reads as zeros too.
    if (used_ > 0 && offset - (buffer_offset_ + used_) >= kBufferSize - used_ && Flush()) break;
    if (used_ == 0) buffer_offset_ = offset;
    const size_t gap = static_cast<size_t>(offset - (buffer_offset_ + used_));
    std::memset(buffer_.get() + used_, 0, gap);
    used_ += gap;
    const size_t take = std::min(n, kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, in, take);
    used_ += take;
    offset += take;
    in += take;
    n -= take;
    if (used_ == kBufferSize) Flush();
  }
  return error_;
}

int TScratchFile::Flush() {
  if (error_ == 0 && used_ > 0) {
    error_ = file_io::WriteAllAt(handle_, buffer_offset_, buffer_.get(), used_);
    size_ = std::max(size_, buffer_offset_ + used_);
  }
  buffer_offset_ += used_;
  used_ = 0;
  return error_;
}

int TScratchFile::ReadAt(uint64_t offset, void* data, size_t n) {
  auto* out = static_cast<unsigned char*>(data);
  size_t done = 0;
  while (done < n && error_ == 0 && offset + done < size_) {
    int64_t got = file_io::ReadAt(handle_, offset + done, out + done, n - done, error_);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  std::memset(out + done, 0, n - done);
  return error_;
}

void TScratchFile::Close() {
  file_io::Close(handle_);
  used_ = 0;
}
